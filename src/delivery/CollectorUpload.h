// CollectorUpload: delivers one batch to the collector with one HTTP(S) PUT
// through libcurl, with the TLS and proxy choices of the settings, and says
// whether a failure may pass. Nothing is retried here: RetryingUpload, in
// front of it, keeps what may be delivered later.
//
// One connection serves every batch: the library handle lives as long as
// this object, so its connection (kept alive between cycles) and its TLS
// session are used again, and a reconnect resumes the session instead of a
// full handshake. Redirects are not followed: the collector's URL is the
// operator's choice, not the collector's.
//
// Threads: upload(), uploadWithin() and retryAfterMillis() on one thread at
// a time (the one that delivers), one batch after another; abortAt() on any
// thread. The library's global state is set up once per process by
// setUpLibrary().
#ifndef KELVO_COLLECTOR_UPLOAD_H
#define KELVO_COLLECTOR_UPLOAD_H

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "delivery/BatchBytes.h"
#include "delivery/BatchUploader.h"
#include "settings/Configuration.h"

class Clock;
class SenderStats;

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

// The request body while the library reads it: `next` is the next byte not
// yet handed over, `remaining` the number of bytes after it. The bytes must
// stay alive until the transfer returns.
struct upload_buffer {
    const BatchBytes* bytes = nullptr;
    BatchBytes::Cursor next;
    int64_t remaining = 0;
};

// CURLOPT_READFUNCTION of the upload; `userdata` is the upload_buffer. Hands
// over at most size * count bytes and returns how many; 0 ends the body.
size_t read_callback(char* destination, size_t size, size_t count, void* userdata);

// Bounds of one transfer, so that a collector or proxy that stops answering
// costs one failed batch instead of holding the delivery thread. The defaults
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
    // The library's global state, once for the life of the process: from
    // main before any thread starts (the set-up is not thread safe, and a
    // set-up per batch would throw away every connection and TLS session).
    // False, with an error line, when it fails.
    static bool setUpLibrary();

    // `urlPrefix` is the collector's URL up to the application key: protocol
    // "://" url ":" port service, as the caller built it once from the
    // settings. Each batch goes to that text with its key appended, nothing
    // trimmed or escaped. The TLS and proxy choices come from
    // `configuration`. `clock` dates the collector's Retry-After and the
    // time given to abortAt(); every transfer is timed in `stats`. Both must
    // outlive this object.
    CollectorUpload(std::string urlPrefix, Configuration configuration, Clock& clock, SenderStats& stats,
                    UploadLimits limits = UploadLimits());
    ~CollectorUpload() override;
    CollectorUpload(const CollectorUpload&) = delete;
    CollectorUpload& operator=(const CollectorUpload&) = delete;

    // Logs failures; never retries itself.
    UploadResult upload(const EncodedBatch& batch) override;
    // The same with the connect and total time-outs cut to `millis`, so the
    // delivery ends by the caller's deadline whatever the peer does.
    UploadResult uploadWithin(const EncodedBatch& batch, long millis) override;
    // Any thread: wakes a transfer under way, which then ends by that time.
    void abortAt(int64_t monotonicMillis) override;
    int64_t retryAfterMillis() const override;

private:
    struct EasyCleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    struct MultiCleanup {
        void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
    };
    // No abort time set.
    static constexpr int64_t kNoAbort = INT64_MAX;

    UploadResult deliver(const EncodedBatch& batch, const UploadLimits& bounds);
    // Runs the transfer set up on `easy` until it ends, fails or is aborted;
    // the library's result.
    CURLcode perform();
    // How long the next wait for the network may last: up to the abort time.
    long pollMillis();
    // CURLOPT_XFERINFOFUNCTION; `self` is the upload. Non-zero ends the
    // transfer once the abort time has come.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // What a transfer that ended without an answer means for the batch.
    UploadResult transferFailed(CURLcode result, const EncodedBatch& batch, const std::string& url);
    // What the collector's answer to a completed transfer means for it.
    UploadResult classifyAnswer(const EncodedBatch& batch, const std::string& url, size_t answered);

    std::string urlPrefix;  // the batch's application key follows it
    Configuration configuration;
    Clock& clock;
    SenderStats& stats;  // not owned
    UploadLimits limits;
    // The multi handle keeps the connection between batches (and wakes a
    // transfer for abortAt); the easy handle keeps the TLS session. Null
    // when the library could not make them: every upload then fails.
    std::unique_ptr<CURLM, MultiCleanup> multi;
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::atomic<int64_t> abortAtMillis{kNoAbort};  // monotonic; set by any thread
    int64_t retryAfter = 0;                        // of the last upload, in ms
};

#endif
