#include "OfflineMod.h"

// Placeholder until offline storage lands.
void OfflineMod::store_data(std::vector<std::string>* queue) { queue->clear(); }
