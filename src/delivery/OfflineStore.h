// OfflineStore: where the sender hands the queued raw messages in offline
// mode. The agent uses OfflineMod (one text file per day); tests capture
// the messages instead.
#ifndef KELVO_OFFLINE_STORE_H
#define KELVO_OFFLINE_STORE_H

#include <string>
#include <vector>

class OfflineStore {
public:
    virtual ~OfflineStore() {}
    // Writes the queued messages, oldest first, and removes from `queue`
    // what was written; what could not be written stays queued for the next
    // call. Called on the sender thread with the queue's mutex held.
    virtual void store_data(std::vector<std::string>* queue) = 0;
};

#endif
