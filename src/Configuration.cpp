/*
 * A default-constructed Configuration gets its starting values from SettingsTable::applyDefaults.
 */
#include "Configuration.h"

#include "SettingsTable.h"

Configuration::Configuration() { SettingsTable::applyDefaults(*this); }
