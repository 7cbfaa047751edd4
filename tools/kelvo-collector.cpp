// kelvo-collector: a collector for development and tests. Listens on
// 127.0.0.1 only, over HTTP or (with a certificate and key) HTTPS, accepts
// the agent's PUT of one encoded RawData per application key, decodes it and
// shows it in readable form: protobuf text on standard output, and one JSON
// line per batch in an output file and/or one text file per batch in a
// folder. Keeps a client's connection open for its next request, as a
// production collector does, and counts the connections (and the TLS
// sessions resumed) it served. Stops on SIGINT or SIGTERM and prints a
// summary.
#include <httplib.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/util/json_util.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "rawdata.pb.h"

namespace {

const char* const kUsage =
    "usage: kelvo-collector [options]\n"
    "  --port N         port on 127.0.0.1 (default 8080; 0 picks a free one)\n"
    "  --cert FILE      serve HTTPS with this PEM certificate (needs --key)\n"
    "  --key FILE       PEM private key of --cert\n"
    "  --out FILE       append one JSON line per batch:\n"
    "                   {\"seq\":n,\"path\":...,\"appkey\":...,\"bytes\":n,\"connection\":\"addr:port\",\n"
    "                    \"resumed\":bool,\"batch\":{...}} (resumed: the TLS session was resumed)\n"
    "  --dir DIR        also write each batch as DIR/batch-<seq>-<appkey>.txt (protobuf text)\n"
    "  --port-file FILE write the listening port to FILE once ready\n"
    "  --status CODE    answer every batch with this HTTP status (default 200)\n"
    "  --location URL   send this Location header with every answer (for a 3xx --status)\n"
    "  --retry-after V  send this Retry-After header (seconds or an HTTP date) with every answer\n"
    "  --close          close each connection after its answer (default: keep it for the next request)\n"
    "  --quiet          do not print each batch on standard output\n"
    "  --shallow        read only each batch's top-level fields and count its transactions,\n"
    "                   for load runs (implies --quiet; not with --out or --dir)\n";

// The batch's top-level fields, each read past without decoding it, with
// the transactions counted; false when the body does not frame as fields.
bool countTransactions(const std::string& body, long* transactions) {
    using google::protobuf::internal::WireFormatLite;
    if (body.size() > static_cast<size_t>(INT32_MAX)) return false;
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(body.data()),
                                                 static_cast<int>(body.size()));
    input.SetTotalBytesLimit(INT32_MAX);
    *transactions = 0;
    for (;;) {
        const uint32_t tag = input.ReadTag();
        if (tag == 0) return input.CurrentPosition() == static_cast<int>(body.size());
        if (WireFormatLite::GetTagFieldNumber(tag) == org::kelvo::buffer::RawData::kTransactionsFieldNumber)
            ++*transactions;
        if (!WireFormatLite::SkipField(&input, tag)) return false;
    }
}

struct Options {
    int port = 8080;
    std::string cert;
    std::string key;
    std::string out;
    std::string dir;
    std::string portFile;
    int status = 200;
    std::string location;
    std::string retryAfter;
    bool close = false;
    bool quiet = false;
    bool shallow = false;
};

bool parseInt(const char* text, int low, int high, int* value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = static_cast<int>(parsed);
    return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--quiet") {
            options->quiet = true;
            continue;
        }
        if (name == "--close") {
            options->close = true;
            continue;
        }
        if (name == "--shallow") {
            options->shallow = true;
            options->quiet = true;
            continue;
        }
        if (name == "--help" || name == "-h") return false;
        if (i + 1 >= argc) {
            std::cerr << "kelvo-collector: " << name << " needs a value\n";
            return false;
        }
        const char* value = argv[++i];
        if (name == "--port") {
            if (!parseInt(value, 0, 65535, &options->port)) return false;
        } else if (name == "--status") {
            if (!parseInt(value, 100, 599, &options->status)) return false;
        } else if (name == "--location") {
            options->location = value;
        } else if (name == "--retry-after") {
            options->retryAfter = value;
        } else if (name == "--cert") {
            options->cert = value;
        } else if (name == "--key") {
            options->key = value;
        } else if (name == "--out") {
            options->out = value;
        } else if (name == "--dir") {
            options->dir = value;
        } else if (name == "--port-file") {
            options->portFile = value;
        } else {
            std::cerr << "kelvo-collector: unknown option " << name << "\n";
            return false;
        }
    }
    if (options->shallow && (!options->out.empty() || !options->dir.empty())) {
        std::cerr << "kelvo-collector: --shallow decodes nothing for --out or --dir\n";
        return false;
    }
    return options->cert.empty() == options->key.empty();
}

// Application keys come from the request path; keep file names tame.
std::string fileSafe(const std::string& text) {
    std::string safe;
    for (char c : text) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    return safe.empty() ? "_" : safe.substr(0, 100);
}

// Everything the handlers share; they run on the server's worker threads.
class Store {
public:
    explicit Store(const Options& options) : options_(options) {}

    // Counts the client connection of a request: its address and port, and
    // whether its TLS session was resumed.
    void connected(const std::string& connection, bool resumed) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.insert(connection).second && resumed) ++resumed_;
    }

    // Records one decoded batch; returns its sequence number (from 1).
    long add(const std::string& path, const std::string& appKey, size_t bytes, const std::string& connection,
             bool resumed, const org::kelvo::buffer::RawData& batch) {
        // Each form only when something shows it: rendering a batch of tens
        // of thousands of transactions takes seconds, and the agent waits
        // for the answer (load runs use --quiet alone).
        std::string text;
        if (!options_.quiet || !options_.dir.empty()) google::protobuf::TextFormat::PrintToString(batch, &text);
        std::string json;
        google::protobuf::util::JsonPrintOptions jsonOptions;
        jsonOptions.preserve_proto_field_names = true;
        if (!options_.out.empty() && !google::protobuf::util::MessageToJsonString(batch, &json, jsonOptions).ok())
            json = "null";

        std::lock_guard<std::mutex> lock(mutex_);
        const long seq = ++batches_;
        transactions_[appKey] += batch.transactions_size();
        ++batchesPerKey_[appKey];
        if (!options_.quiet) {
            std::cout << "=== batch " << seq << ": PUT " << path << " (" << bytes << " bytes, "
                      << batch.transactions_size() << " transactions) ===\n"
                      << text << std::flush;
        }
        if (!options_.out.empty()) {
            std::ofstream out(options_.out, std::ios::app);
            out << "{\"seq\":" << seq << ",\"path\":" << Json::valueToQuotedString(path.c_str())
                << ",\"appkey\":" << Json::valueToQuotedString(appKey.c_str())
                << ",\"bytes\":" << bytes << ",\"connection\":" << Json::valueToQuotedString(connection.c_str())
                << ",\"resumed\":" << (resumed ? "true" : "false") << ",\"batch\":" << json << "}\n";
            if (!out) std::cerr << "kelvo-collector: cannot write " << options_.out << "\n";
        }
        if (!options_.dir.empty()) {
            const std::string file = options_.dir + "/batch-" + std::to_string(seq) + "-" +
                                     fileSafe(appKey) + ".txt";
            std::ofstream out(file, std::ios::trunc);
            out << "# PUT " << path << " (" << bytes << " bytes)\n" << text;
            if (!out) std::cerr << "kelvo-collector: cannot write " << file << "\n";
        }
        return seq;
    }

    // A batch read shallowly: only its transactions counted.
    long count(const std::string& appKey, long transactions) {
        std::lock_guard<std::mutex> lock(mutex_);
        const long seq = ++batches_;
        transactions_[appKey] += transactions;
        ++batchesPerKey_[appKey];
        return seq;
    }

    void rejected(const std::string& path, size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++rejected_;
        std::cerr << "kelvo-collector: PUT " << path << ": " << bytes
                  << " bytes that are not a complete RawData\n";
    }

    void printSummary() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::cout << "kelvo-collector: " << batches_ << " batches received";
        if (rejected_ > 0) std::cout << ", " << rejected_ << " undecodable";
        std::cout << ", over " << connections_.size() << " connections";
        if (resumed_ > 0) std::cout << " (" << resumed_ << " resumed a TLS session)";
        std::cout << "\n";
        for (const auto& entry : transactions_)
            std::cout << "  appkey " << entry.first << ": " << batchesPerKey_[entry.first]
                      << " batches, " << entry.second << " transactions\n";
        std::cout << std::flush;
    }

private:
    const Options& options_;
    std::mutex mutex_;  // guards everything below and the outputs
    long batches_ = 0;
    long rejected_ = 0;
    std::set<std::string> connections_;  // "address:port" of each client connection seen
    long resumed_ = 0;                   // connections whose TLS session was resumed
    std::map<std::string, long> transactions_;
    std::map<std::string, long> batchesPerKey_;
};

bool writePortFile(const std::string& path, int port) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        if (!out) return false;
    }
    // Renamed into place so that a reader never sees a half-written file.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::cerr << kUsage;
        return 2;
    }

    // Block the stop signals in every thread; one thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    if (options.cert.empty()) {
        server.reset(new httplib::Server());
    } else {
        server.reset(new httplib::SSLServer(options.cert.c_str(), options.key.c_str()));
    }
    if (!server->is_valid()) {
        std::cerr << "kelvo-collector: cannot use certificate " << options.cert << " and key "
                  << options.key << "\n";
        return 1;
    }

    // A production collector serves many requests per connection; --close
    // makes every request come on a connection of its own.
    server->set_keep_alive_max_count(options.close ? 1 : 1000000);

    Store store(options);
    server->Put(".*", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string connection = request.remote_addr + ":" + std::to_string(request.remote_port);
        const bool resumed = request.ssl != nullptr && SSL_session_reused(request.ssl) == 1;
        store.connected(connection, resumed);
        if (!options.location.empty()) response.set_header("Location", options.location);
        if (!options.retryAfter.empty()) response.set_header("Retry-After", options.retryAfter);
        const size_t slash = request.path.rfind('/');
        const std::string appKey =
            slash == std::string::npos ? request.path : request.path.substr(slash + 1);
        if (options.shallow) {
            long transactions = 0;
            if (!countTransactions(request.body, &transactions)) {
                store.rejected(request.path, request.body.size());
                response.status = 400;
                response.set_content("not a RawData\n", "text/plain");
                return;
            }
            const long seq = store.count(appKey, transactions);
            response.status = options.status;
            response.set_content("batch " + std::to_string(seq) + " counted\n", "text/plain");
            return;
        }
        org::kelvo::buffer::RawData batch;
        if (!batch.ParseFromString(request.body)) {
            store.rejected(request.path, request.body.size());
            response.status = 400;
            response.set_content("not a complete RawData\n", "text/plain");
            return;
        }
        const long seq = store.add(request.path, appKey, request.body.size(), connection, resumed, batch);
        response.status = options.status;
        response.set_content("batch " + std::to_string(seq) + " stored\n", "text/plain");
    });

    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
        if (port < 0) port = -1;
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port < 0) {
        std::cerr << "kelvo-collector: cannot listen on 127.0.0.1:" << options.port << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    if (!options.portFile.empty() && !writePortFile(options.portFile, port)) {
        std::cerr << "kelvo-collector: cannot write " << options.portFile << "\n";
        return 1;
    }
    std::cout << "kelvo-collector: listening on " << (options.cert.empty() ? "http" : "https")
              << "://127.0.0.1:" << port << "/" << std::endl;

    std::atomic<bool> stopping(false);
    std::thread stopper([&] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        stopping = true;
        server->stop();
    });
    server->listen_after_bind();
    // Returns once stop() ran, or on an accept error; then wake the stopper
    // (the signal stays pending for its sigwait) so it can be joined.
    if (!stopping) kill(getpid(), SIGTERM);
    stopper.join();
    store.printSummary();
    return 0;
}
