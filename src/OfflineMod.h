// OfflineMod: in offline mode, appends the queued raw probe messages to one
// text file per local day instead of uploading them.
#ifndef KELVO_OFFLINE_MOD_H
#define KELVO_OFFLINE_MOD_H

#include <string>
#include <vector>

class OfflineMod {
public:
    // Writes every queued message, oldest first, one per line, to the day's
    // file and removes what was written from the queue. The caller holds the
    // queue mutex for the whole call (sender thread).
    void store_data(std::vector<std::string>* queue);
};

#endif
