#include "delivery/CollectorUpload.h"

#include <strings.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/Clock.h"
#include "base/Logger.h"
#include "operations/SenderStats.h"

namespace {

const char* const kNotConfigured = "null";
// The longest wait a Retry-After may ask for: no retry pause is longer than
// a day, and a larger number would only risk an overflow.
const int64_t kMaxRetryAfterMillis = 24LL * 3600 * 1000;
// Said of every batch that failed for a reason that may pass: the retrying
// upload in front keeps it, unless retry_buffer_bytes turned that off.
const char* const kWillRetry = "the batch will be retried unless retry is off";

// The request body as the library reads it, with where it starts: a reused
// connection that turns out closed when the request goes over makes the
// library send it again on a new one, from the start.
struct RewindableBody {
    upload_buffer buffer;
    int64_t size = 0;
};

// CURLOPT_SEEKFUNCTION of the upload; `userdata` is the RewindableBody.
int rewind_body(void* userdata, curl_off_t offset, int origin) {
    RewindableBody* body = static_cast<RewindableBody*>(userdata);
    if (origin != SEEK_SET || offset < 0 || offset > body->size) return CURL_SEEKFUNC_FAIL;
    body->buffer.next = body->buffer.bytes->at(static_cast<size_t>(offset));
    body->buffer.remaining = body->size - static_cast<int64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// The collector's answer is of no use to the agent, and the library's default
// would write it to the agent's standard output; count it and drop it.
size_t discard_response(char*, size_t size, size_t count, void* userdata) {
    const size_t bytes = size * count;
    *static_cast<size_t*>(userdata) += bytes;
    return bytes;
}

bool is_http(CURL* handle) {
    const char* scheme = nullptr;
    return curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
           strncasecmp(scheme, "http", 4) == 0;
}

// The PUT of `body` (whole, nothing read yet: its size is announced) to
// `url`, the answer counted into `answered` and dropped.
void setRequest(CURL* curl, const std::string& url, RewindableBody* body, size_t* answered) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_callback);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Deprecated alias of CURLOPT_UPLOAD, kept so the request is set up the
    // way deployed agents have always set it up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_easy_setopt(curl, CURLOPT_PUT, 1L);
#pragma GCC diagnostic pop
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_READDATA, &body->buffer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size));
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, rewind_body);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, body);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_response);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, answered);
}

void setLimits(CURL* curl, const UploadLimits& bounds) {
    // The library must not use signals for its time-outs: the process has
    // several threads, and a stray SIGALRM would hit any of them.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, bounds.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, bounds.lowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, bounds.lowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, bounds.totalTimeoutMs);
}

void setTls(CURL* curl, const Configuration& configuration) {
    const std::string& bundle = configuration.ssl_tls_ca_bundle;
    const std::string& path = configuration.ssl_tls_ca_path;
    if (!bundle.empty() || !path.empty()) {
        if (!bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
        if (!path.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, path.c_str());
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    } else if (configuration.ssl_tls_insecure == 1) {
        // The chain is not checked, but 1 still has the host name checked
        // against the certificate.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    }
}

void setProxy(CURL* curl, const proxy_info& proxy) {
    // An empty host is a configured one: it switches every proxy off, even
    // one named by the environment. Only "null" leaves the choice to the
    // environment.
    if (proxy.host == kNotConfigured) return;
    Logger* log = Logger::getInstance();
    log->info("Proxy configuration detected");
    log->debug("Proxy host : %s ", proxy.host.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.host.c_str());
    if (proxy.port != 0) {
        log->debug("Proxy port : %d ", proxy.port);
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    }
    if (proxy.username != kNotConfigured) {
        log->debug("Proxy username : %s ", proxy.username.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.username.c_str());
    }
    if (proxy.password != kNotConfigured) {
        log->debug("Proxy password configured");
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
}

// The text of the answer's header `name`, or "" when it has none.
std::string answerHeader(CURL* curl, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return "";
    return header->value;
}

// The wait a Retry-After value asks for at wall-clock `nowMillis`: whole
// seconds, or an HTTP date; 0 for anything else and for a date gone by.
int64_t retryAfterFrom(const std::string& text, int64_t nowMillis) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return 0;
    const size_t last = text.find_last_not_of(" \t");
    const std::string value = text.substr(first, last - first + 1);
    int64_t millis = 0;
    if (value.find_first_not_of("0123456789") == std::string::npos) {
        for (char digit : value) {
            millis = millis * 10 + (digit - '0') * 1000;
            if (millis >= kMaxRetryAfterMillis) return kMaxRetryAfterMillis;
        }
        return millis;
    }
    const time_t date = curl_getdate(value.c_str(), nullptr);
    if (date == -1) return 0;
    millis = static_cast<int64_t>(date) * 1000 - nowMillis;
    if (millis <= 0) return 0;
    return millis < kMaxRetryAfterMillis ? millis : kMaxRetryAfterMillis;
}

}  // namespace

proxy_info retrieve_proxy_info(Configuration configuration) {
    proxy_info proxy;
    proxy.host = configuration.proxy_host;
    proxy.port = configuration.proxy_port;
    proxy.username = configuration.proxy_user;
    proxy.password = configuration.proxy_password;
    return proxy;
}

size_t read_callback(char* destination, size_t size, size_t count, void* userdata) {
    upload_buffer* buffer = static_cast<upload_buffer*>(userdata);
    const size_t room = (size != 0 && count > SIZE_MAX / size) ? SIZE_MAX : size * count;
    const uint64_t left = buffer->remaining > 0 ? static_cast<uint64_t>(buffer->remaining) : 0;
    const size_t n = left < room ? static_cast<size_t>(left) : room;
    const size_t copied = n > 0 ? buffer->bytes->read(buffer->next, destination, n) : 0;
    buffer->remaining -= static_cast<int64_t>(copied);
    Logger::getInstance()->debug("%ld bytes sent diff: %ld", static_cast<long>(copied),
                                 static_cast<long>(buffer->remaining));
    return copied;
}

bool CollectorUpload::setUpLibrary() {
    if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) return true;
    Logger::getInstance()->error("curl_global_init failed");
    return false;
}

CollectorUpload::CollectorUpload(std::string urlPrefix, Configuration configuration, Clock& clock,
                                 SenderStats& stats, UploadLimits limits)
    : urlPrefix(std::move(urlPrefix)),
      configuration(std::move(configuration)),
      clock(clock),
      stats(stats),
      limits(limits),
      multi(curl_multi_init()),
      easy(curl_easy_init()) {}

CollectorUpload::~CollectorUpload() = default;

UploadResult CollectorUpload::upload(const EncodedBatch& batch) { return deliver(batch, limits); }

UploadResult CollectorUpload::uploadWithin(const EncodedBatch& batch, long millis) {
    UploadLimits capped = limits;
    const long budget = millis > 0 ? millis : 1;
    if (capped.connectTimeoutMs > budget) capped.connectTimeoutMs = budget;
    if (capped.totalTimeoutMs > budget) capped.totalTimeoutMs = budget;
    return deliver(batch, capped);
}

void CollectorUpload::abortAt(int64_t monotonicMillis) {
    abortAtMillis.store(monotonicMillis);
    // A transfer waiting on the network sees the new time at once.
    if (multi) curl_multi_wakeup(multi.get());
}

int64_t CollectorUpload::retryAfterMillis() const { return retryAfter; }

UploadResult CollectorUpload::deliver(const EncodedBatch& batch, const UploadLimits& bounds) {
    Logger* log = Logger::getInstance();
    const long id = static_cast<long>(batch.id);
    const std::string url = urlPrefix + batch.appKey;
    const proxy_info proxy = retrieve_proxy_info(configuration);
    retryAfter = 0;

    if (clock.monotonicMillis() >= abortAtMillis.load()) {
        log->warn("Batch dataId[%ld] of application key [%s] not sent: the time for uploads has run out; %s", id,
                  batch.appKey.c_str(), kWillRetry);
        return UploadResult::FailedMayPass;
    }
    log->info("Sending data to Kelvo platform with URL[%s] dataId[%ld]", url.c_str(), id);
    if (!multi || !easy) return UploadResult::FailedMayPass;
    CURL* curl = easy.get();
    // Back to the defaults, keeping the connection and the TLS session.
    curl_easy_reset(curl);

    RewindableBody body;
    body.size = static_cast<int64_t>(batch.bytes.size());
    body.buffer.bytes = &batch.bytes;
    body.buffer.remaining = body.size;
    size_t answered = 0;
    setRequest(curl, url, &body, &answered);
    setLimits(curl, bounds);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    setTls(curl, configuration);
    setProxy(curl, proxy);

    const int64_t transferStarted = stats.startOfUpload();
    const CURLcode result = perform();
    stats.uploaded(transferStarted, body.size - body.buffer.remaining);
    if (result != CURLE_OK) return transferFailed(result, batch, url);
    return classifyAnswer(batch, url, answered);
}

CURLcode CollectorUpload::perform() {
    CURLM* handles = multi.get();
    if (curl_multi_add_handle(handles, easy.get()) != CURLM_OK) return CURLE_FAILED_INIT;
    int running = 1;
    CURLMcode status = CURLM_OK;
    for (;;) {
        status = curl_multi_perform(handles, &running);
        if (status != CURLM_OK || running == 0) break;
        status = curl_multi_poll(handles, nullptr, 0, static_cast<int>(pollMillis()), nullptr);
        if (status != CURLM_OK) break;
    }
    CURLcode result = status == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handles, &left))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    // The connection stays in the multi handle's cache for the next batch.
    curl_multi_remove_handle(handles, easy.get());
    return result;
}

long CollectorUpload::pollMillis() {
    // The library wakes up for its own time-outs; this wakes it for the
    // abort time too, which abortAt() may move while the wait is on.
    const int64_t left = abortAtMillis.load() - clock.monotonicMillis();
    if (left <= 0) return 0;
    return left < 1000 ? static_cast<long>(left) : 1000;
}

int CollectorUpload::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    CollectorUpload* upload = static_cast<CollectorUpload*>(self);
    return upload->clock.monotonicMillis() >= upload->abortAtMillis.load() ? 1 : 0;
}

UploadResult CollectorUpload::transferFailed(CURLcode result, const EncodedBatch& batch, const std::string& url) {
    Logger* log = Logger::getInstance();
    const long id = static_cast<long>(batch.id);
    log->error("Failed to send data to Kelvo platform error [%s] data [%ld]", curl_easy_strerror(result), id);
    if (result == CURLE_ABORTED_BY_CALLBACK)
        log->warn("Upload of dataId[%ld] to URL[%s] cut short: the time for uploads ran out; %s", id, url.c_str(),
                  kWillRetry);
    else
        log->info("Batch dataId[%ld] of application key [%s] not delivered; %s", id, batch.appKey.c_str(),
                  kWillRetry);
    return UploadResult::FailedMayPass;
}

UploadResult CollectorUpload::classifyAnswer(const EncodedBatch& batch, const std::string& url, size_t answered) {
    Logger* log = Logger::getInstance();
    CURL* curl = easy.get();
    const long id = static_cast<long>(batch.id);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    log->debug("Kelvo platform answered status %ld with %zu bytes for dataId[%ld]", status, answered, id);
    if (!is_http(curl) || (status >= 200 && status <= 299)) return UploadResult::Sent;
    if (status >= 300 && status <= 399) {
        // The collector's URL is the operator's setting; a redirect is
        // shown, not followed, and the batch waits for the setting or the
        // collector to change.
        log->warn("Kelvo platform answered HTTP status %ld with Location[%s] URL[%s] dataId[%ld]; redirects are not "
                  "followed, %s",
                  status, answerHeader(curl, "Location").c_str(), url.c_str(), id, kWillRetry);
        return UploadResult::FailedMayPass;
    }
    // A busy or failing collector may take the batch later; any other 4xx is
    // the collector's last word on it.
    if (status >= 400 && status <= 499 && status != 408 && status != 429) {
        log->warn("Kelvo platform refused data with HTTP status %ld URL[%s] dataId[%ld]; refused for good: the batch "
                  "of application key [%s] is dropped with its %d records",
                  status, url.c_str(), id, batch.appKey.c_str(), batch.records);
        return UploadResult::RefusedForGood;
    }
    const std::string asked = status == 429 || status == 503 ? answerHeader(curl, "Retry-After") : "";
    retryAfter = asked.empty() ? 0 : retryAfterFrom(asked, clock.nowMillis());
    if (retryAfter > 0)
        log->warn("Kelvo platform refused data with HTTP status %ld URL[%s] dataId[%ld]; the collector asks for a "
                  "pause of %" PRId64 " ms (Retry-After [%s]); %s",
                  status, url.c_str(), id, retryAfter, asked.c_str(), kWillRetry);
    else
        log->warn("Kelvo platform refused data with HTTP status %ld URL[%s] dataId[%ld]; %s", status, url.c_str(), id,
                  kWillRetry);
    return UploadResult::FailedMayPass;
}
