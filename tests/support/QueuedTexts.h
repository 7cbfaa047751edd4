// Probe messages between texts and the queue's form (QueuedMessage, in
// blocks like the connections'), for the tests that hand a cycle its
// messages or read what a queue held.
#ifndef KELVO_QUEUED_TEXTS_H
#define KELVO_QUEUED_TEXTS_H

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host/SystemBean.h"
#include "intake/MessageQueue.h"
#include "intake/QueuedMessage.h"

namespace kelvo_test {

// The texts of `messages`, in their order.
inline std::vector<std::string> texts(const QueuedMessages& messages) {
    std::vector<std::string> result;
    for (const QueuedMessage& message : messages) result.emplace_back(message.text());
    return result;
}

// Everything `queue` holds, oldest first; the queue is left empty.
inline std::vector<std::string> takeOldestFirst(MessageQueue& queue) {
    QueuedMessages messages;
    std::vector<SystemBean> samples;
    queue.takeAll(messages, samples);
    const std::vector<std::string> newestFirst = texts(messages);
    return std::vector<std::string>(newestFirst.rbegin(), newestFirst.rend());
}

// `texts` as a cycle takes them from the queue, the first one first: queued
// through a queue of their own, by the calling thread.
inline QueuedMessages queuedMessages(const std::vector<std::string>& texts) {
    MessageQueue queue(std::numeric_limits<int64_t>::max());
    for (auto text = texts.rbegin(); text != texts.rend(); ++text) queue.appendMessage(*text);
    QueuedMessages messages;
    std::vector<SystemBean> samples;
    queue.takeAll(messages, samples);
    return messages;
}

}  // namespace kelvo_test

#endif
