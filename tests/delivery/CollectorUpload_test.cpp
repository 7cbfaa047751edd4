// Delivery of batches against real servers on loopback: the local collector
// over HTTP and HTTPS (with a CA made for the test), tinyproxy, a collector
// that refuses, redirects or asks for a pause, a peer that never answers, a
// port that drops connection attempts and a peer that closes a reused
// connection.
#include "delivery/CollectorUpload.h"
#include "operations/SenderStats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemClock.h"
#include "settings/ConfigProperty.h"
#include "support/CollectorProcess.h"
#include "support/EncodeBatch.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"
#include "support/Tinyproxy.h"
#include "support/TlsFixtures.h"

namespace pb = org::kelvo::buffer;
using kelvo_test::CollectorProcess;
using kelvo_test::TestLog;

namespace {

// The settings as the agent builds them by default, aimed at a collector
// on 127.0.0.1.
Configuration collectorAt(const std::string& protocol, const std::string& host, int port) {
    Configuration configuration;
    configuration.protocol = protocol;
    configuration.url = host;
    configuration.port = std::to_string(port);
    configuration.service = "/collect/rawdata/";
    configuration.offline_log_dir = "/tmp/kelvo/offline/";
    configuration.system_sample_enable = true;
    configuration.system_sample_interval = 60;
    configuration.send_interval = 30;
    return configuration;
}

// A clock that stands at FakeClock::kStart (Thursday 12 December 2024,
// 10:00:00 UTC) for every test: the collector's dates are read against it.
kelvo_test::FakeClock& standingClock() {
    static kelvo_test::FakeClock clock;
    return clock;
}

// The upload as the agent makes it from `configuration`.
CollectorUpload uploadTo(const Configuration& configuration, UploadLimits limits = UploadLimits(),
                         Clock& clock = standingClock()) {
    static const bool ready = CollectorUpload::setUpLibrary();
    EXPECT_TRUE(ready);
    // Timings go nowhere the tests look; one standing object serves every upload.
    static SenderStats stats(standingClock());
    return CollectorUpload(ConfigPropertyUtil::getCompleteUrl(configuration, ""), configuration, clock, stats, limits);
}

// The batch of `appKey` as the cycle hands it to the upload.
EncodedBatch encoded(const std::string& appKey, const pb::RawData& batch) {
    EncodedBatch out;
    EXPECT_TRUE(kelvo_test::encodeBatch(appKey, batch, out));
    return out;
}

pb::RawData makeBatch(long id, const std::string& hostname = "upload-test-host") {
    pb::RawData batch;
    batch.set_id(id);
    batch.set_agentid("00000000-1111-2222-3333-444444444444");
    batch.set_hostname(hostname);
    return batch;
}

// Batches the collector received whose RawData id is `id` (the JSON form
// writes 64-bit integers as text).
size_t receivedWithId(const CollectorProcess& collector, long id) {
    size_t count = 0;
    for (const Json::Value& entry : collector.batches())
        if (entry["batch"]["id"].asString() == std::to_string(id)) ++count;
    return count;
}

std::string failureLine(const std::string& reason, long id) {
    return "ERROR Failed to send data to Kelvo platform error [" + reason + "] data [" +
           std::to_string(id) + "]\n";
}

std::string curlText(CURLcode code) { return curl_easy_strerror(code); }

// Sends the process's standard output to a file while alive, so a test can
// see whether anything was written to it.
class StdoutCapture {
public:
    explicit StdoutCapture(const std::string& path) {
        std::fflush(stdout);
        saved_ = dup(1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// Restores an environment variable on scope exit.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old != nullptr) old_.reset(new std::string(old));
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::unique_ptr<std::string> old_;
};

// A port on 127.0.0.1 that drops connection attempts, as a host behind a
// firewall does: its listener's backlog holds one connection that nobody
// accepts, and the kernel ignores the attempts that find it full.
class DroppingPort {
public:
    DroppingPort() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        filler_ = kelvo_test::connectLoopbackOnce(port_);
        // Full once the filler waits in the accept queue.
        pollfd ready = {listener_, POLLIN, 0};
        EXPECT_EQ(1, poll(&ready, 1, 5000));
    }
    ~DroppingPort() {
        close(filler_);
        close(listener_);
    }
    DroppingPort(const DroppingPort&) = delete;
    DroppingPort& operator=(const DroppingPort&) = delete;
    int port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// A collector on a raw socket that answers the first request of a
// connection and keeps it open, then reads the second request on it and
// closes it unanswered, as a collector closing an idle connection just as a
// request arrives; the next connection's request is answered. Serves three
// requests on its own thread, then ends.
class ClosingPeer {
public:
    ClosingPeer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosingPeer() {
        join();
        close(listener_);
    }
    ClosingPeer(const ClosingPeer&) = delete;
    ClosingPeer& operator=(const ClosingPeer&) = delete;
    int port() const { return port_; }
    // Waits for the three requests (or a 10 s wait for one) to end the
    // thread; then bodies() and connections() hold what it saw.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<std::string>& bodies() const { return bodies_; }
    int connections() const { return connections_; }

private:
    void serve() {
        int connection = acceptOne();
        if (connection < 0 || !readRequest(connection) || !answer(connection) || !readRequest(connection)) {
            if (connection >= 0) close(connection);
            return;
        }
        close(connection);
        connection = acceptOne();
        if (connection < 0) return;
        if (readRequest(connection)) answer(connection);
        close(connection);
    }
    int acceptOne() {
        pollfd ready = {listener_, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1) return -1;
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection >= 0) ++connections_;
        return connection;
    }
    // One request's head and its body (of the Content-Length it announced).
    bool readRequest(int connection) {
        std::string bytes;
        size_t end = std::string::npos;
        char buffer[4096];
        while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        size_t length = 0;
        for (size_t at = 0; at < end;) {
            const size_t next = bytes.find("\r\n", at);
            if (strncasecmp(bytes.c_str() + at, "Content-Length:", 15) == 0)
                length = std::strtoul(bytes.c_str() + at + 15, nullptr, 10);
            at = next + 2;
        }
        std::string body = bytes.substr(end + 4);
        while (body.size() < length) {
            const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            body.append(buffer, static_cast<size_t>(n));
        }
        bodies_.push_back(body);
        return true;
    }
    static bool answer(int connection) {
        return kelvo_test::sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // The serving thread's until join().
    std::vector<std::string> bodies_;
    int connections_ = 0;
};

}  // namespace

TEST(CollectorUpload, PutsTheEncodedBatchToTheKeyUrlAndDropsTheAnswer) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    const pb::RawData batch = makeBatch(7);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(collector.port()) + "/collect/rawdata/app-1";

    kelvo_test::TempDir dir;
    const size_t mark = TestLog::instance().mark();
    {
        StdoutCapture capture(dir.file("stdout.txt"));
        uploadTo(collectorAt("http", "127.0.0.1", collector.port())).upload(encoded("app-1", batch));
    }
    const std::string log = TestLog::instance().since(mark);

    ASSERT_TRUE(collector.waitForBatches(1)) << log;
    const Json::Value received = collector.batches()[0];
    EXPECT_EQ("/collect/rawdata/app-1", received["path"].asString());
    EXPECT_EQ(batch.ByteSizeLong(), received["bytes"].asUInt64());
    EXPECT_EQ("7", received["batch"]["id"].asString());
    EXPECT_EQ("upload-test-host", received["batch"]["hostname"].asString());

    EXPECT_NE(std::string::npos,
              log.find("INFO Sending data to Kelvo platform with URL[" + url + "] dataId[7]\n"))
        << log;
    // A small body goes over in one read; the announced size ends it.
    EXPECT_NE(std::string::npos,
              log.find("DEBUG " + std::to_string(batch.ByteSizeLong()) + " bytes sent diff: 0\n"))
        << log;
    EXPECT_EQ(1u, kelvo_test::countOccurrences(log, " bytes sent diff: ")) << log;
    EXPECT_NE(std::string::npos,
              log.find("DEBUG Kelvo platform answered status 200 with 15 bytes for dataId[7]"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
    EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
    // The collector's answer ("batch 1 stored") must not reach stdout.
    EXPECT_EQ("", kelvo_test::readFile(dir.file("stdout.txt")));
}

TEST(CollectorUpload, LargeBatchArrivesIntactOverManyReads) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    // Far larger than the library's upload buffer, so the body is handed
    // over in many reads (and announced with Expect: 100-continue).
    std::string big(3 * 1024 * 1024 + 17, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    const pb::RawData batch = makeBatch(8, big);

    const size_t mark = TestLog::instance().mark();
    uploadTo(collectorAt("http", "127.0.0.1", collector.port())).upload(encoded("big", batch));
    const std::string log = TestLog::instance().since(mark);

    ASSERT_TRUE(collector.waitForBatches(1)) << log.substr(0, 2000);
    const Json::Value received = collector.batches()[0];
    EXPECT_EQ(batch.ByteSizeLong(), received["bytes"].asUInt64());
    EXPECT_TRUE(received["batch"]["hostname"].asString() == big);
    EXPECT_GT(kelvo_test::countOccurrences(log, " bytes sent diff: "), 3u);
    EXPECT_EQ(std::string::npos, log.find("ERROR"));
}

// Each kind of answer gets its own words: a redirect is shown (with where it
// points) and not followed, a refusal that may pass says the batch will be
// retried, a final one says what is dropped.
TEST(CollectorUpload, AnswerOtherThan2xxIsAWarningWithStatusUrlAndBatchId) {
    REQUIRE_TOOLS();
    // Where the redirects point: a collector that must never see a batch.
    CollectorProcess elsewhere;
    const std::string location = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/collect/rawdata/k";
    const std::string retried = "; the batch will be retried unless retry is off\n";
    struct Case {
        int status;
        UploadResult result;
        std::string tail;  // of the warning after "dataId[11]"; empty: none
    };
    const std::string forGood = "; refused for good: the batch of application key [k] is dropped with its 3 records\n";
    const std::string notFollowed = "; redirects are not followed, the batch will be retried unless retry is off\n";
    for (const Case& c : {Case{201, UploadResult::Sent, ""}, Case{302, UploadResult::FailedMayPass, notFollowed},
                          Case{307, UploadResult::FailedMayPass, notFollowed},
                          Case{400, UploadResult::RefusedForGood, forGood},
                          Case{404, UploadResult::RefusedForGood, forGood},
                          Case{408, UploadResult::FailedMayPass, retried},
                          Case{429, UploadResult::FailedMayPass, retried},
                          Case{500, UploadResult::FailedMayPass, retried},
                          Case{503, UploadResult::FailedMayPass, retried}}) {
        const bool redirect = c.status / 100 == 3;
        CollectorProcess::Options options;
        options.status = c.status;
        if (redirect) options.location = location;
        CollectorProcess collector(options);
        const std::string url =
            "http://127.0.0.1:" + std::to_string(collector.port()) + "/collect/rawdata/k";
        EncodedBatch batch = encoded("k", makeBatch(11));
        batch.records = 3;

        const size_t mark = TestLog::instance().mark();
        CollectorUpload uploader = uploadTo(collectorAt("http", "127.0.0.1", collector.port()));
        const UploadResult result = uploader.upload(batch);
        const std::string log = TestLog::instance().since(mark);
        EXPECT_EQ(c.result, result) << c.status;
        EXPECT_EQ(0, uploader.retryAfterMillis()) << c.status;
        EXPECT_EQ(1u, receivedWithId(collector, 11)) << c.status;

        const std::string head = redirect ? "WARN Kelvo platform answered HTTP status " + std::to_string(c.status) +
                                                " with Location[" + location + "] URL["
                                          : "WARN Kelvo platform refused data with HTTP status " +
                                                std::to_string(c.status) + " URL[";
        if (c.tail.empty())
            EXPECT_EQ(std::string::npos, log.find("WARN")) << c.status << "\n" << log;
        else
            EXPECT_NE(std::string::npos, log.find(head + url + "] dataId[11]" + c.tail)) << c.status << "\n" << log;
        EXPECT_EQ(c.tail.empty() ? 0u : 1u, kelvo_test::countOccurrences(log, "WARN")) << c.status << "\n" << log;
        EXPECT_EQ(std::string::npos, log.find("ERROR")) << c.status << "\n" << log;
    }
    EXPECT_TRUE(elsewhere.batches().empty());
}

// What a 429 or a 503 asks for in Retry-After, against the standing clock:
// whole seconds or an HTTP date; nothing for other statuses, for garbage
// and for a date gone by; at most a day.
TEST(CollectorUpload, RetryAfterOfA429OrA503IsTheWaitTheCollectorAskedFor) {
    REQUIRE_TOOLS();
    const int64_t day = 24LL * 3600 * 1000;
    struct Case {
        int status;
        const char* retryAfter;
        int64_t millis;
    };
    const std::vector<Case> cases = {
        {429, "120", 120000},
        {503, "0", 0},
        {503, "Thu, 12 Dec 2024 10:01:30 GMT", 90000},
        {429, "Thursday, 12-Dec-24 10:00:05 GMT", 5000},
        {503, "Thu Dec 12 10:00:02 2024", 2000},
        {503, "Thu, 12 Dec 2024 09:59:00 GMT", 0},
        {429, "soon", 0},
        {429, "-5", 0},
        {503, "1.5", 0},
        {503, "99999999999999999999999", day},
        {503, "Fri, 12 Dec 2025 10:00:00 GMT", day},
        {500, "120", 0},
        {408, "120", 0},
    };
    for (const Case& c : cases) {
        CollectorProcess::Options options;
        options.status = c.status;
        options.retryAfter = c.retryAfter;
        CollectorProcess collector(options);
        CollectorUpload uploader = uploadTo(collectorAt("http", "127.0.0.1", collector.port()));
        const size_t mark = TestLog::instance().mark();
        EXPECT_EQ(UploadResult::FailedMayPass, uploader.upload(encoded("k", makeBatch(12))));
        EXPECT_EQ(c.millis, uploader.retryAfterMillis()) << c.status << " " << c.retryAfter;
        const std::string asked = "; the collector asks for a pause of " + std::to_string(c.millis) +
                                  " ms (Retry-After [" + c.retryAfter + "]); the batch will be retried";
        EXPECT_EQ(c.millis > 0, TestLog::instance().since(mark).find(asked) != std::string::npos)
            << c.status << " " << c.retryAfter << "\n" << TestLog::instance().since(mark);
    }
}

TEST(CollectorUpload, IncompleteBatchIsNotEncodedAndTheNextOneGoes) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    CollectorUpload uploader = uploadTo(collectorAt("http", "127.0.0.1", collector.port()));
    pb::RawData incomplete;
    incomplete.set_id(5);  // no agentId, a required field

    const size_t mark = TestLog::instance().mark();
    EncodedBatch refused;
    EXPECT_FALSE(kelvo_test::encodeBatch("k", incomplete, refused));
    EXPECT_EQ(UploadResult::Sent, uploader.upload(encoded("k", makeBatch(6))));
    const std::string log = TestLog::instance().since(mark);

    EXPECT_NE(std::string::npos,
              log.find("ERROR Batch dataId[5] not sent: it is incomplete (missing agentId)\n"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("] dataId[5]")) << log;
    ASSERT_TRUE(collector.waitForBatches(1));
    EXPECT_EQ(1u, collector.batches().size());
    EXPECT_EQ(1u, receivedWithId(collector, 6));
}

TEST(CollectorUpload, UnreachableCollectorCostsOneErrorLinePerBatch) {
    const int port = kelvo_test::freeTcpPort();
    CollectorUpload uploader = uploadTo(collectorAt("http", "127.0.0.1", port));
    const size_t mark = TestLog::instance().mark();
    uploader.upload(encoded("a", makeBatch(3)));
    uploader.upload(encoded("b", makeBatch(4)));
    const std::string log = TestLog::instance().since(mark);
    EXPECT_NE(std::string::npos, log.find(failureLine(curlText(CURLE_COULDNT_CONNECT), 3))) << log;
    EXPECT_NE(std::string::npos, log.find(failureLine(curlText(CURLE_COULDNT_CONNECT), 4))) << log;
}

TEST(CollectorUpload, SilentCollectorTimesOutAndTheNextUploadGoes) {
    REQUIRE_TOOLS();
    kelvo_test::SilentListener silent;
    CollectorProcess collector;
    UploadLimits limits;
    limits.lowSpeedSeconds = 1;

    const size_t mark = TestLog::instance().mark();
    const auto start = std::chrono::steady_clock::now();
    uploadTo(collectorAt("http", "127.0.0.1", silent.port()), limits).upload(encoded("k", makeBatch(21)));
    const auto waited = std::chrono::steady_clock::now() - start;
    uploadTo(collectorAt("http", "127.0.0.1", collector.port()), limits)
        .upload(encoded("k", makeBatch(22)));
    const std::string log = TestLog::instance().since(mark);

    EXPECT_NE(std::string::npos, log.find(failureLine(curlText(CURLE_OPERATION_TIMEDOUT), 21)))
        << log;
    // Far below the production stall limit: the shortened one applied.
    EXPECT_LT(waited, std::chrono::seconds(20));
    ASSERT_TRUE(collector.waitForBatches(1)) << log;
    EXPECT_EQ(1u, receivedWithId(collector, 22));
}

TEST(CollectorUpload, ReadCallbackHandsOverTheBodyInPiecesThenEnds) {
    const std::string body = "0123456789";
    // Held in pieces that the reads cross.
    BatchBytes bytes;
    bytes.append(std::string_view(body).substr(0, 3));
    bytes.append(std::string_view(body).substr(3, 1));
    bytes.append(std::string_view(body).substr(4));
    upload_buffer buffer;
    buffer.bytes = &bytes;
    buffer.remaining = static_cast<int64_t>(body.size());

    const size_t mark = TestLog::instance().mark();
    std::string received;
    char piece[4];
    for (size_t n; (n = read_callback(piece, 1, sizeof piece, &buffer)) > 0;)
        received.append(piece, n);
    EXPECT_EQ(body, received);
    EXPECT_EQ(0, buffer.remaining);
    EXPECT_EQ(0u, read_callback(piece, 2, 2, &buffer));
    EXPECT_EQ(
        "DEBUG 4 bytes sent diff: 6\nDEBUG 4 bytes sent diff: 2\nDEBUG 2 bytes sent diff: 0\n"
        "DEBUG 0 bytes sent diff: 0\nDEBUG 0 bytes sent diff: 0\n",
        TestLog::instance().since(mark));
}

TEST(CollectorUpload, ProxyInfoCopiesTheSettingsAndLeavesTheTypeEmpty) {
    Configuration configuration;
    configuration.proxy_host = "null";
    configuration.proxy_port = 3128;
    configuration.proxy_user = "";
    configuration.proxy_password = "pw";
    const proxy_info proxy = retrieve_proxy_info(configuration);
    EXPECT_EQ("null", proxy.host);
    EXPECT_EQ(3128, proxy.port);
    EXPECT_EQ("", proxy.username);
    EXPECT_EQ("pw", proxy.password);
    EXPECT_EQ("", proxy.type);
}

TEST(CollectorUploadTls, VerificationFollowsTheSettings) {
    REQUIRE_TOOLS();
    kelvo_test::TlsFixtures tls;
    CollectorProcess::Options goodOptions;
    goodOptions.cert = tls.serverCert();
    goodOptions.key = tls.serverKey();
    CollectorProcess good(goodOptions);
    CollectorProcess::Options wrongOptions;
    wrongOptions.cert = tls.wrongNameCert();
    wrongOptions.key = tls.wrongNameKey();
    CollectorProcess wrongName(wrongOptions);
    kelvo_test::TempDir emptyCaDirectory;

    struct Case {
        const char* name;
        const CollectorProcess* server;
        std::string host;
        std::string bundle;
        std::string path;
        int insecure;
        bool delivered;
    };
    // Consecutive rows alternate between failure and success: a failed
    // upload leaves nothing behind that stops the next one.
    const std::vector<Case> cases = {
        {"CA bundle", &good, "localhost", tls.caBundle(), "", 0, true},
        {"no CA, insecure 0: untrusted chain", &good, "localhost", "", "", 0, false},
        {"CA bundle, certificate for the address", &good, "127.0.0.1", tls.caBundle(), "", 0, true},
        {"no CA, insecure 2 counts as 0", &good, "localhost", "", "", 2, false},
        {"hashed CA directory", &good, "localhost", "", tls.caDirectory(), 0, true},
        {"bundle of another CA: insecure 1 ignored", &good, "localhost", tls.otherCaBundle(), "", 1,
         false},
        {"bundle and directory together", &good, "localhost", tls.otherCaBundle(),
         tls.caDirectory(), 0, true},
        {"directory without the CA: insecure 1 ignored", &good, "localhost", "",
         emptyCaDirectory.path(), 1, false},
        {"no CA, insecure 1: untrusted chain accepted", &good, "localhost", "", "", 1, true},
        {"insecure 1 still checks the host name", &wrongName, "localhost", "", "", 1, false},
        {"CA bundle, certificate for another name", &wrongName, "localhost", tls.caBundle(), "", 0,
         false},
    };
    long id = 100;
    for (const Case& c : cases) {
        ++id;
        Configuration configuration = collectorAt("https", c.host, c.server->port());
        configuration.ssl_tls_ca_bundle = c.bundle;
        configuration.ssl_tls_ca_path = c.path;
        configuration.ssl_tls_insecure = c.insecure;

        const size_t mark = TestLog::instance().mark();
        uploadTo(configuration).upload(encoded("tls", makeBatch(id)));
        const std::string log = TestLog::instance().since(mark);

        if (c.delivered) {
            EXPECT_TRUE(c.server->waitForBatches(1, std::chrono::seconds(5)) &&
                        receivedWithId(*c.server, id) == 1)
                << c.name << "\n" << log;
            EXPECT_EQ(std::string::npos, log.find("ERROR")) << c.name << "\n" << log;
        } else {
            EXPECT_NE(std::string::npos,
                      log.find(failureLine(curlText(CURLE_PEER_FAILED_VERIFICATION), id)))
                << c.name << "\n" << log;
            EXPECT_EQ(0u, receivedWithId(*c.server, id)) << c.name;
        }
    }
}

TEST(CollectorUploadProxy, ProxySettingsAndTheEnvironment) {
    REQUIRE_TOOLS();
    kelvo_test::Tinyproxy proxy;
    kelvo_test::TlsFixtures tls;
    CollectorProcess plain;
    CollectorProcess::Options httpsOptions;
    httpsOptions.cert = tls.serverCert();
    httpsOptions.key = tls.serverKey();
    CollectorProcess secure(httpsOptions);
    // Nothing may exempt the loopback collector from an environment proxy.
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    ScopedEnv allProxy("all_proxy", nullptr);
    ScopedEnv allProxyUpper("ALL_PROXY", nullptr);
    ScopedEnv httpsProxyUpper("HTTPS_PROXY", nullptr);
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    const int deadPort = kelvo_test::freeTcpPort();

    struct Case {
        const char* name;
        bool https;
        std::string host;
        int port;
        std::string user;
        std::string password;
        const char* environmentProxy;  // http_proxy / https_proxy, or null
        bool viaProxy;
        CURLcode failure;  // CURLE_OK: delivered
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    const std::string detected = "INFO Proxy configuration detected\n";
    const std::vector<Case> cases = {
        {"host and port", false, "127.0.0.1", proxy.port(), "", "", nullptr, true, CURLE_OK,
         {detected, "DEBUG Proxy host : 127.0.0.1 \n",
          "DEBUG Proxy port : " + std::to_string(proxy.port()) + " \n"},
         {}},
        {"port written in the host, port 0", false, "127.0.0.1:" + std::to_string(proxy.port()), 0,
         "", "", nullptr, true, CURLE_OK, {detected}, {"Proxy port"}},
        {"HTTPS collector through a CONNECT tunnel", true, "127.0.0.1", proxy.port(), "", "",
         nullptr, true, CURLE_OK, {detected}, {}},
        {"user and password", false, "127.0.0.1", proxy.port(), "agent", "s3cret-pw", nullptr,
         true, CURLE_OK,
         {"DEBUG Proxy username : agent \n", "DEBUG Proxy password configured\n"},
         {"s3cret-pw"}},
        {"empty default host bypasses an environment proxy", false, "", 0, "", "",
         proxyUrl.c_str(), false, CURLE_OK, {detected, "DEBUG Proxy host :  \n"}, {}},
        {"null host leaves the environment proxy in use", false, "null", 0, "", "",
         proxyUrl.c_str(), true, CURLE_OK, {}, {"Proxy"}},
        {"null host with an HTTPS collector and an environment proxy", true, "null", 0, "", "",
         proxyUrl.c_str(), true, CURLE_OK, {}, {"Proxy"}},
        {"null host and no environment proxy: direct", false, "null", deadPort, "null", "null",
         nullptr, false, CURLE_OK, {}, {"Proxy"}},
        {"null user and password set no credentials", false, "127.0.0.1", proxy.port(), "null",
         "null", nullptr, true, CURLE_OK, {detected}, {"Proxy username", "Proxy password"}},
        {"proxy that does not listen", false, "127.0.0.1", deadPort, "", "", nullptr, false,
         CURLE_COULDNT_CONNECT, {detected}, {}},
    };

    long id = 200;
    for (const Case& c : cases) {
        ++id;
        const CollectorProcess& collector = c.https ? secure : plain;
        const std::string target =
            (c.https ? "localhost:" : "127.0.0.1:") + std::to_string(collector.port());
        Configuration configuration =
            collectorAt(c.https ? "https" : "http", c.https ? "localhost" : "127.0.0.1",
                        collector.port());
        configuration.ssl_tls_ca_bundle = tls.caBundle();
        configuration.proxy_host = c.host;
        configuration.proxy_port = c.port;
        configuration.proxy_user = c.user;
        configuration.proxy_password = c.password;
        ScopedEnv httpProxy("http_proxy", c.environmentProxy);
        ScopedEnv httpsProxy("https_proxy", c.environmentProxy);

        const size_t before = proxy.requestsTo(target);
        const size_t mark = TestLog::instance().mark();
        uploadTo(configuration).upload(encoded("proxied", makeBatch(id)));
        const std::string log = TestLog::instance().since(mark);

        if (c.failure == CURLE_OK) {
            EXPECT_TRUE(kelvo_test::waitUntil([&] { return receivedWithId(collector, id) == 1; },
                                              std::chrono::seconds(5)))
                << c.name << "\n" << log << proxy.log();
            EXPECT_EQ(std::string::npos, log.find("ERROR")) << c.name << "\n" << log;
        } else {
            EXPECT_NE(std::string::npos, log.find(failureLine(curlText(c.failure), id)))
                << c.name << "\n" << log;
            EXPECT_EQ(0u, receivedWithId(collector, id)) << c.name;
        }
        EXPECT_EQ(c.viaProxy ? before + 1 : before, proxy.requestsTo(target))
            << c.name << "\n" << proxy.log();
        for (const std::string& text : c.logged)
            EXPECT_NE(std::string::npos, log.find(text)) << c.name << ": " << text << "\n" << log;
        for (const std::string& text : c.notLogged)
            EXPECT_EQ(std::string::npos, log.find(text)) << c.name << ": " << text << "\n" << log;
    }
}

TEST(CollectorUpload, UploadWithinEndsBySilentCollectorDespiteTheDefaultLimits) {
    kelvo_test::SilentListener silent;
    // The default limits would wait 30 s for a silent peer.
    CollectorUpload uploader = uploadTo(collectorAt("http", "127.0.0.1", silent.port()));
    const size_t mark = TestLog::instance().mark();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UploadResult::FailedMayPass, uploader.uploadWithin(encoded("k", makeBatch(31)), 1000));
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string log = TestLog::instance().since(mark);
    EXPECT_NE(std::string::npos, log.find(failureLine(curlText(CURLE_OPERATION_TIMEDOUT), 31))) << log;
    EXPECT_LT(waited, std::chrono::seconds(20));
}

// A steady run keeps one connection to the collector, over HTTP and HTTPS,
// cycle after cycle; a collector that closes each connection gets a new one
// per batch, and over TLS every one after the first resumes the session
// instead of a full handshake (as the collector sees it).
TEST(CollectorUpload, OneConnectionServesEveryBatchAndAReconnectResumesTheTlsSession) {
    REQUIRE_TOOLS();
    kelvo_test::TlsFixtures tls;
    const int kCycles = 4;
    const std::vector<std::string> keys = {"a", "b", "c"};
    const size_t batches = kCycles * keys.size();
    struct Case {
        const char* name;
        bool https;
        bool closeEach;
        size_t connections;
        size_t resumed;
    };
    for (const Case& c : {Case{"HTTP", false, false, 1, 0}, Case{"HTTPS", true, false, 1, 0},
                          Case{"HTTP, each connection closed", false, true, batches, 0},
                          Case{"HTTPS, each connection closed", true, true, batches, batches - 1}}) {
        CollectorProcess::Options options;
        options.closeEach = c.closeEach;
        if (c.https) {
            options.cert = tls.serverCert();
            options.key = tls.serverKey();
        }
        CollectorProcess collector(options);
        Configuration configuration =
            collectorAt(c.https ? "https" : "http", c.https ? "localhost" : "127.0.0.1", collector.port());
        configuration.ssl_tls_ca_bundle = tls.caBundle();
        CollectorUpload uploader = uploadTo(configuration);

        const size_t mark = TestLog::instance().mark();
        long id = 300;
        for (int cycle = 0; cycle < kCycles; ++cycle)
            for (const std::string& key : keys)
                EXPECT_EQ(UploadResult::Sent, uploader.upload(encoded(key, makeBatch(++id)))) << c.name;
        const std::string log = TestLog::instance().since(mark);

        ASSERT_TRUE(collector.waitForBatches(batches)) << c.name << "\n" << log;
        EXPECT_EQ(c.connections, collector.connections()) << c.name;
        EXPECT_EQ(c.resumed, collector.resumedConnections()) << c.name;
        EXPECT_EQ(std::string::npos, log.find("ERROR")) << c.name << "\n" << log;
    }
}

// A kept connection that the collector closes just as the next request
// goes over: the library sends the request again on a new connection, which
// needs the body again from its start.
TEST(CollectorUpload, RequestOnAKeptConnectionClosedUnderItGoesAgainWhole) {
    ClosingPeer peer;
    CollectorUpload uploader = uploadTo(collectorAt("http", "127.0.0.1", peer.port()));
    const EncodedBatch first = encoded("k", makeBatch(51));
    const EncodedBatch second = encoded("k", makeBatch(52, "second-host"));

    const size_t mark = TestLog::instance().mark();
    EXPECT_EQ(UploadResult::Sent, uploader.upload(first));
    EXPECT_EQ(UploadResult::Sent, uploader.upload(second));
    peer.join();
    const std::string log = TestLog::instance().since(mark);

    EXPECT_EQ(2, peer.connections());
    EXPECT_EQ((std::vector<std::string>{first.bytes.flat(), second.bytes.flat(), second.bytes.flat()}), peer.bodies());
    EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
}

// abortAt from another thread ends an upload waiting on a peer that never
// answers, or on a connection attempt that is dropped, by the time given,
// far before the default limits (30 s of silence, 10 s to connect) would;
// an upload after that time does not start.
TEST(CollectorUpload, AbortAtEndsATransferUnderWayByThatTime) {
    kelvo_test::SilentListener silent;
    DroppingPort dropping;
    struct Case {
        const char* name;
        int port;
    };
    long id = 60;
    for (const Case& c : {Case{"silent peer", silent.port()}, Case{"dropped connection attempts", dropping.port()}}) {
        ++id;
        SystemClock clock;
        CollectorUpload uploader = uploadTo(collectorAt("http", "127.0.0.1", c.port), UploadLimits(), clock);
        const std::string url = "http://127.0.0.1:" + std::to_string(c.port) + "/collect/rawdata/k";
        const EncodedBatch batch = encoded("k", makeBatch(id));

        const size_t mark = TestLog::instance().mark();
        UploadResult result = UploadResult::Sent;
        std::thread delivering([&] { result = uploader.upload(batch); });
        const std::string sending =
            "Sending data to Kelvo platform with URL[" + url + "] dataId[" + std::to_string(id) + "]";
        EXPECT_TRUE(kelvo_test::waitUntil(
            [&] { return TestLog::instance().since(mark).find(sending) != std::string::npos; },
            std::chrono::seconds(10)))
            << c.name;
        const int64_t abortTime = clock.monotonicMillis() + 300;
        uploader.abortAt(abortTime);
        delivering.join();
        const int64_t ended = clock.monotonicMillis();
        const std::string log = TestLog::instance().since(mark);

        EXPECT_EQ(UploadResult::FailedMayPass, result) << c.name;
        EXPECT_GE(ended, abortTime) << c.name;
        EXPECT_LT(ended, abortTime + 3000) << c.name;
        EXPECT_NE(std::string::npos, log.find(failureLine(curlText(CURLE_ABORTED_BY_CALLBACK), id))) << log;
        EXPECT_NE(std::string::npos, log.find("WARN Upload of dataId[" + std::to_string(id) + "] to URL[" + url +
                                              "] cut short: the time for uploads ran out; the batch will be "
                                              "retried unless retry is off\n"))
            << log;

        const size_t later = TestLog::instance().mark();
        EXPECT_EQ(UploadResult::FailedMayPass, uploader.upload(encoded("k", makeBatch(70))));
        const std::string laterLog = TestLog::instance().since(later);
        EXPECT_EQ("WARN Batch dataId[70] of application key [k] not sent: the time for uploads has run out; the "
                  "batch will be retried unless retry is off\n",
                  laterLog)
            << c.name;
    }
}
