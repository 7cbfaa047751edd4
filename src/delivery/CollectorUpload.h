// CollectorUpload: delivers one batch to the collector with one HTTP(S) PUT
// through libcurl, with the TLS and proxy choices of the settings, and says
// whether a failure may pass. Nothing is retried here: RetryingUpload, in
// front of it, keeps what may be delivered later.
//
// Threads: everything here runs on the sender thread, one batch after
// another. The library's global state is set up and torn down around every
// batch, so no other thread of the process may use libcurl meanwhile.
#ifndef KELVO_COLLECTOR_UPLOAD_H
#define KELVO_COLLECTOR_UPLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "delivery/BatchUploader.h"
#include "settings/Configuration.h"

// The proxy settings of one delivery. A text field holding exactly "null"
// counts as not configured; an empty text counts as configured. A port of 0
// counts as not configured.
struct proxy_info {
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    std::string type;  // no setting fills it; kept empty
};

proxy_info retrieve_proxy_info(Configuration configuration);

// The request body while the library reads it: `data` is the next byte not
// yet handed over, `remaining` the number of bytes after it. The bytes must
// stay alive until the transfer returns.
struct upload_buffer {
    const char* data = nullptr;
    int64_t remaining = 0;
};

// CURLOPT_READFUNCTION of the upload; `userdata` is the upload_buffer. Hands
// over at most size * count bytes and returns how many; 0 ends the body.
size_t read_callback(char* destination, size_t size, size_t count, void* userdata);

// Bounds of one transfer, so that a collector or proxy that stops answering
// costs one failed batch instead of holding the sender thread. The defaults
// are the agent's; tests shorten them.
struct UploadLimits {
    long connectTimeoutMs = 10 * 1000;
    // A transfer slower than lowSpeedBytesPerSecond for lowSpeedSeconds in a
    // row is aborted: that is how a silent peer is detected.
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 30;
    // Overall cap, generous enough for a large batch on a slow link.
    long totalTimeoutMs = 10 * 60 * 1000;
};

class CollectorUpload : public BatchUploader {
public:
    // `urlPrefix` is the collector's URL up to the application key: protocol
    // "://" url ":" port service, as the caller built it once from the
    // settings. Each batch goes to that text with its key appended, nothing
    // trimmed or escaped. The TLS and proxy choices come from
    // `configuration`.
    CollectorUpload(std::string urlPrefix, Configuration configuration, UploadLimits limits = UploadLimits());
    // Sender thread only. Logs failures; never retries itself.
    UploadResult upload(const EncodedBatch& batch) override;
    // The same with the connect and total time-outs cut to `millis`, so the
    // delivery ends by the caller's deadline whatever the peer does.
    UploadResult uploadWithin(const EncodedBatch& batch, long millis) override;

private:
    UploadResult deliver(const EncodedBatch& batch, const UploadLimits& bounds);

    std::string urlPrefix;  // the batch's application key follows it
    Configuration configuration;
    UploadLimits limits;
};

#endif
