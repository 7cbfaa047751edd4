/*
 * Starts a new Configuration from the defaults in SettingsTable's rows.
 */
#include "settings/Configuration.h"

#include "settings/SettingsTable.h"

Configuration::Configuration() { SettingsTable::applyDefaults(*this); }
