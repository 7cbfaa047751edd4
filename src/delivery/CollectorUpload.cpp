#include "delivery/CollectorUpload.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/Logger.h"
#include "operations/SenderStats.h"

namespace {

const char* const kNotConfigured = "null";

// The library's global state lives for one delivery only; the sender thread
// is the process's only libcurl user, so setting it up per batch is safe.
class CurlGlobal {
public:
    CurlGlobal() {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
            Logger::getInstance()->error("curl_global_init failed");
    }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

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
void setRequest(CURL* curl, const std::string& url, upload_buffer* body, size_t* answered) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_callback);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Deprecated alias of CURLOPT_UPLOAD, kept so the request is set up the
    // way deployed agents have always set it up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_easy_setopt(curl, CURLOPT_PUT, 1L);
#pragma GCC diagnostic pop
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_READDATA, body);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->remaining));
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

// What the collector's answer to a completed transfer means for the batch.
UploadResult classifyAnswer(CURL* curl, const std::string& url, long id, size_t answered) {
    Logger* log = Logger::getInstance();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    log->debug("Kelvo platform answered status %ld with %zu bytes for dataId[%ld]", status, answered, id);
    // Redirects are not followed: any status outside 2xx means the collector
    // did not take the batch, and that must show in the log whether the
    // batch is kept for another try or dropped.
    if (!is_http(curl) || (status >= 200 && status <= 299)) return UploadResult::Sent;
    log->warn("Kelvo platform refused data with HTTP status %ld URL[%s] dataId[%ld]", status, url.c_str(), id);
    // A busy or failing collector may take the batch later; any other
    // refusal is the collector's last word on it.
    if (status == 408 || status == 429 || status >= 500) return UploadResult::FailedMayPass;
    return UploadResult::RefusedForGood;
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
    if (n > 0) std::memcpy(destination, buffer->data, n);
    buffer->remaining -= static_cast<int64_t>(n);
    buffer->data += n;
    Logger::getInstance()->debug("%ld bytes sent diff: %ld", static_cast<long>(n),
                                 static_cast<long>(buffer->remaining));
    return n;
}

CollectorUpload::CollectorUpload(std::string urlPrefix, Configuration configuration, UploadLimits limits)
    : urlPrefix(std::move(urlPrefix)), configuration(std::move(configuration)), limits(limits) {}

UploadResult CollectorUpload::upload(const EncodedBatch& batch) { return deliver(batch, limits); }

UploadResult CollectorUpload::uploadWithin(const EncodedBatch& batch, long millis) {
    UploadLimits capped = limits;
    const long budget = millis > 0 ? millis : 1;
    if (capped.connectTimeoutMs > budget) capped.connectTimeoutMs = budget;
    if (capped.totalTimeoutMs > budget) capped.totalTimeoutMs = budget;
    return deliver(batch, capped);
}

UploadResult CollectorUpload::deliver(const EncodedBatch& batch, const UploadLimits& bounds) {
    Logger* log = Logger::getInstance();
    const long id = static_cast<long>(batch.id);
    const std::string url = urlPrefix + batch.appKey;
    const proxy_info proxy = retrieve_proxy_info(configuration);

    CurlGlobal global;
    log->info("Sending data to Kelvo platform with URL[%s] dataId[%ld]", url.c_str(), id);
    EasyHandle handle(curl_easy_init());
    if (!handle) return UploadResult::FailedMayPass;
    CURL* curl = handle.get();

    upload_buffer body;
    body.data = batch.bytes.data();
    body.remaining = static_cast<int64_t>(batch.bytes.size());
    size_t answered = 0;
    setRequest(curl, url, &body, &answered);
    setLimits(curl, bounds);
    setTls(curl, configuration);
    setProxy(curl, proxy);

    const double transferStarted = SenderStats::monotonicSeconds();
    const CURLcode result = curl_easy_perform(curl);
    SenderStats::process().uploaded(transferStarted, static_cast<int64_t>(batch.bytes.size()) - body.remaining);
    if (result != CURLE_OK) {
        log->error("Failed to send data to Kelvo platform error [%s] data [%ld]", curl_easy_strerror(result), id);
        return UploadResult::FailedMayPass;
    }
    return classifyAnswer(curl, url, id, answered);
}
