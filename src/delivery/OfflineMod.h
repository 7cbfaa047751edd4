// OfflineMod: in offline mode, appends the queued raw probe messages to one
// text file per local day instead of uploading them. The folder is read
// afresh from the default configuration file at every call, whatever file or
// command line the agent was started with.
#ifndef KELVO_OFFLINE_MOD_H
#define KELVO_OFFLINE_MOD_H

#include <ctime>
#include <string>
#include <vector>

#include "delivery/OfflineStore.h"

class Clock;

// The day's file: `directory`, "/", then day-month-year of `date` without
// leading zeros, ".txt". A directory ending in "/" gives two slashes, which
// name the same file; an empty one puts the file at the root.
std::string offline_file_path(const std::string& directory, const std::tm& date);

class OfflineMod : public OfflineStore {
public:
    // Takes the date from `clock`, which must outlive the store, and reads the
    // folder from `configFile` (empty: the agent's fixed file).
    explicit OfflineMod(Clock& clock, std::string configFile = "");

    // Writes every queued message, oldest first, one per line, to the day's
    // file and removes what was written from the queue. A message that
    // cannot be written stays queued, with all after it, for the next call.
    // The caller holds the queue mutex for the whole call (sender thread).
    void store_data(std::vector<std::string>* queue) override;

private:
    Clock& clock;
    std::string configFile;  // empty: the fixed file
};

#endif
