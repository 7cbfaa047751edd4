/*
 * Sets both parts of a key together and compares codes in reverse, so "b" sorts before "a".
 */
#include "LayerDTO.h"

#include <utility>

void LayerDTO::setValue(std::string newCode, long newTimestamp) {
    code = std::move(newCode);
    timestamp = newTimestamp;
}

bool LayerDTO::operator<(const LayerDTO& other) const { return code > other.code; }
