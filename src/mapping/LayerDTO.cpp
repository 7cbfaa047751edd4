/*
 * Stores a call code and puts "b" before "a" when sorting.
 */
#include "mapping/LayerDTO.h"

#include <utility>

void LayerDTO::setCode(std::string newCode) { code = std::move(newCode); }

bool LayerDTO::operator<(const LayerDTO& other) const { return code > other.code; }
