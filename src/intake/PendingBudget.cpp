#include "intake/PendingBudget.h"

bool PendingBudget::tryTake(int64_t bytes) {
    int64_t held = level.load();
    // Checked and raised in one step, so that two connections that grow at
    // once cannot both pass the limit.
    do {
        if (bytes > limit - held) return false;
    } while (!level.compare_exchange_weak(held, held + bytes));
    return true;
}

void PendingBudget::give(int64_t bytes) { level.fetch_sub(bytes); }
