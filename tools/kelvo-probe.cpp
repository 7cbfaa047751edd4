// kelvo-probe: a probe simulator for development, tests and load. Sends
// probe records (JSON files, or built-in samples) to the agent, each
// followed by one NUL byte, over one or many TCP connections, at a given
// rate or flat out, for a number of records or a duration.
//
// With --lines, the files are offline day files of the agent (one message
// per line): every non-empty line is sent once, unchanged, as one record, so
// that what a host stored offline can be replayed into an online agent.
//
// Unless --no-stamp is given, every record gets the HTTP header
// "X-Kelvo-Probe-Seq" holding its sequence number, which the agent carries
// into the transaction's extended codes, so a collector can tell each record
// sent apart and count it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// main prints this to stderr whenever parseOptions returns false, which covers --help as well as
// bad input. The defaults quoted here repeat the initial values in Options, so change both
// together.
const char* const kUsage =
    "usage: kelvo-probe [options] [record.json ...]\n"
    "  --host ADDR        agent address (default 127.0.0.1)\n"
    "  --port N           agent port (default 1025)\n"
    "  --connections N    parallel connections (default 1)\n"
    "  --count N          records to send in all (default: each record once)\n"
    "  --duration S       send for S seconds instead of a count\n"
    "  --rate R           records per second over all connections (default 0: flat out)\n"
    "  --appkeys K1,K2    replace the records' appkey, cycling through the keys\n"
    "  --seq-start N      first sequence number (default 1)\n"
    "  --no-stamp         send the records unchanged (no X-Kelvo-Probe-Seq header)\n"
    "  --lines            the files hold one record per line (offline day files): send\n"
    "                     every non-empty line once, unchanged, over one connection\n"
    "Without files, three built-in sample records are sent in turn.\n";

const char* const kSeqHeader = "X-Kelvo-Probe-Seq";
// Stands for the sequence number in a rendered record until it is sent.
const char* const kSeqMarker = "@@kelvo-probe-seq@@";

// Built-in samples, sent in turn when no file is given: a page view, an
// order with database and web-service layers and two stack samples, and a
// failed request with an exception layer.
const char* const kBuiltInSamples[] = {
    "{\"appkey\":\"kelvo-probe-sample\",\"user_agent\":\"kelvo-probe\","
    "\"server_software\":\"nginx\",\"server_name\":\"app.example.test\","
    "\"server_addr\":\"192.0.2.1\",\"remote_addr\":\"198.51.100.7\","
    "\"script_filename\":\"/srv/app/index.php\",\"request_method\":\"GET\","
    "\"request_uri\":\"/catalog/items\",\"session\":\"\","
    "\"http_headers\":{\"Host\":\"app.example.test\",\"Accept\":\"text/html\"},"
    "\"request_scheme\":\"https\",\"server_protocol\":\"HTTP/1.1\","
    "\"query_string\":\"page=2\",\"script_name\":\"/index.php\","
    "\"time_begin\":\"1733990400000\",\"time_end\":\"1733990400042\","
    "\"time_duration\":\"42\",\"overhead\":\"300\",\"mem_begin\":\"2097152\","
    "\"mem_end\":\"4194304\",\"exception_message\":\"\",\"status_code\":\"200\"}",

    "{\"appkey\":\"kelvo-probe-sample\",\"user_agent\":\"Mozilla/5.0\","
    "\"remote_addr\":\"198.51.100.8\",\"request_method\":\"POST\","
    "\"request_uri\":\"/checkout/order\",\"session\":\"s-42\","
    "\"http_headers\":{\"Host\":\"app.example.test\",\"HTTP_LOMARIS_TRANSACTIONNAME\":\"checkout\"},"
    "\"server_protocol\":\"HTTP/1.1\",\"query_string\":\"\",\"script_name\":\"/index.php\","
    "\"time_begin\":\"1733990400100\",\"time_end\":\"1733990400350\",\"overhead\":\"900\","
    "\"mem_begin\":\"2097152\",\"mem_end\":\"9437184\",\"status_code\":\"201\","
    "\"layers\":["
    "{\"type\":\"sql\",\"name\":\"mysql\",\"calls_count\":\"2\",\"global_max_exec_duration\":\"9\","
    "\"global_min_exec_duration\":\"3\",\"global_avg_exec_duration\":\"6\",\"total_exec_duration\":\"12\","
    "\"connection_count\":\"1\",\"connection_avg\":\"2\",\"nodes\":["
    "{\"time_begin\":\"1733990400110\",\"time_end\":\"1733990400113\",\"connection\":\"db:3306/app\","
    "\"params\":[{\"value\":\"SELECT id FROM cart WHERE session = ?\"}]},"
    "{\"time_begin\":\"1733990400120\",\"time_end\":\"1733990400129\",\"connection\":\"db:3306/app\","
    "\"params\":[{\"value\":\"INSERT INTO orders (cart_id) VALUES (?)\"}]}]},"
    "{\"type\":\"ws\",\"name\":\"curl\",\"calls_count\":\"1\",\"global_max_exec_duration\":\"80\","
    "\"global_min_exec_duration\":\"80\",\"global_avg_exec_duration\":\"80\",\"total_exec_duration\":\"80\","
    "\"nodes\":[{\"time_begin\":\"1733990400200\",\"time_end\":\"1733990400280\","
    "\"params\":[{\"value\":\"https://payments.example.test/authorize\"}]}]}],"
    "\"profiling\":["
    "{\"timestamp\":\"1733990400150\",\"frames\":["
    "{\"classname\":\"App\\\\Kernel\",\"funcname\":\"handle\",\"linenumber\":\"40\"},"
    "{\"classname\":\"App\\\\Checkout\",\"funcname\":\"placeOrder\",\"linenumber\":\"118\"}]},"
    "{\"timestamp\":\"1733990400250\",\"frames\":["
    "{\"classname\":\"App\\\\Kernel\",\"funcname\":\"handle\",\"linenumber\":\"40\"},"
    "{\"classname\":\"App\\\\Payment\",\"funcname\":\"authorize\",\"linenumber\":\"57\"}]}]}",

    "{\"appkey\":\"kelvo-probe-sample\",\"user_agent\":\"curl/7.88\","
    "\"remote_addr\":\"198.51.100.9\",\"request_method\":\"GET\","
    "\"request_uri\":\"/account\",\"http_headers\":{\"Host\":\"app.example.test\"},"
    "\"server_protocol\":\"HTTP/1.1\",\"query_string\":\"\",\"script_name\":\"/index.php\","
    "\"time_begin\":\"1733990400400\",\"time_end\":\"1733990400430\",\"status_code\":\"500\","
    "\"exception_message\":\"database unavailable\","
    "\"layers\":[{\"type\":\"exception\",\"name\":\"exception\",\"calls_count\":\"1\","
    "\"nodes\":[{\"time_begin\":\"1733990400425\","
    "\"params\":[{\"value\":\"PDOException: connection refused\"}]}]}]}",
};

// Filled by parseOptions. main then settles a negative count before it starts the threads; from
// there on the senders share one instance by const reference and read it without locks.
struct Options {
    std::string host = "127.0.0.1";
    int port = 1025;
    long connections = 1;
    long count = -1;        // -1: each record once
    double duration = 0;    // seconds; 0: send `count` records
    double rate = 0;        // records per second in all; 0: flat out
    // Empty means the records keep the appkey they came with.
    std::vector<std::string> appKeys;
    long seqStart = 1;
    bool stamp = true;
    bool lines = false;  // files are offline day files, one record per line
    std::vector<std::string> files;
};

// Accepts a number only if it takes up the whole argument: strtol stops at the first character it
// can't use, so "80x" leaves end on the x and is refused, and an empty argument leaves end at
// text. Both limits are inclusive. On failure *value keeps what it held.
bool parseLong(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool parseDouble(const char* text, double* value) {
    char* end = nullptr;
    const double parsed = std::strtod(text, &end);
    // Written as !(parsed >= 0) so that NaN, for which each comparison is false, is refused along
    // with negative numbers. The upper limit also catches infinity and overflow, and it keeps a
    // duration convertible to clock ticks: 1e9 seconds are 1e18 nanoseconds, which still fits in
    // 64 bits.
    if (end == text || *end != '\0' || !(parsed >= 0) || parsed > 1e9) return false;
    *value = parsed;
    return true;
}

// Reads options and file names in any order. A repeated option replaces the earlier value, except
// --appkeys, which adds to the list. False stands for both a request for help and an error; for an
// error the reason has been printed already.
bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // The options without a value have to be handled before the code below, which takes the
        // next argument as the value of whatever name is left.
        if (name == "--no-stamp") {
            options->stamp = false;
            continue;
        }
        if (name == "--lines") {
            options->lines = true;
            continue;
        }
        if (name == "--help" || name == "-h") return false;
        // Anything that doesn't begin with two dashes is a file name, including an argument with a
        // single dash other than -h.
        if (name.compare(0, 2, "--") != 0) {
            options->files.push_back(name);
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "kelvo-probe: " << name << " needs a value\n";
            return false;
        }
        // Takes the next argument as the value whatever it looks like, and moves i on so that the
        // loop doesn't read it again as an option or a file.
        const char* value = argv[++i];
        long number = 0;
        bool ok = true;
        if (name == "--host") {
            options->host = value;
        } else if (name == "--port") {
            // Goes through number because parseLong writes a long and port is an int; the range
            // check makes the narrowing lossless. After a failure port holds 0, but the function
            // then returns false.
            ok = parseLong(value, 1, 65535, &number);
            options->port = static_cast<int>(number);
        } else if (name == "--connections") {
            ok = parseLong(value, 1, 10000, &options->connections);
        } else if (name == "--count") {
            ok = parseLong(value, 0, 1000000000L, &options->count);
        } else if (name == "--duration") {
            ok = parseDouble(value, &options->duration);
        } else if (name == "--rate") {
            ok = parseDouble(value, &options->rate);
        } else if (name == "--seq-start") {
            ok = parseLong(value, 0, 1000000000000L, &options->seqStart);
        } else if (name == "--appkeys") {
            std::stringstream keys(value);
            // Splits at commas. "K1,,K2" yields an empty key in the middle, while a trailing comma
            // adds none, as getline finds nothing left to read after it.
            for (std::string key; std::getline(keys, key, ',');) options->appKeys.push_back(key);
            ok = !options->appKeys.empty();
        } else {
            std::cerr << "kelvo-probe: unknown option " << name << "\n";
            return false;
        }
        if (!ok) {
            std::cerr << "kelvo-probe: bad value for " << name << ": " << value << "\n";
            return false;
        }
    }
    return true;
}

// One record ready to send: the text with kSeqMarker where the sequence
// number goes (or no marker when records are not stamped).
struct Template {
    std::string before;
    std::string after;
    bool stamped = false;

    // Builds a new string and leaves the template alone, so that many threads can render from the
    // same one at once. When not stamped, the whole record is in before, and seq has no effect.
    std::string render(long seq) const {
        return stamped ? before + std::to_string(seq) + after : before;
    }
};

// Does the JSON work once per template, so that sending a record costs no more than joining
// strings. Returns false, with a message naming source, if the text has to be changed but isn't a
// JSON object. A null appKey keeps the record's own key.
bool makeTemplate(const std::string& source, const std::string& text, const std::string* appKey,
                  bool stamp, Template* out) {
    // With nothing to change, the text isn't parsed at all: it goes out byte for byte, and needn't
    // even be valid JSON.
    if (!stamp && appKey == nullptr) {
        out->before = text;
        return true;
    }
    Json::Value record;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(reader, in, &record, &errors) || !record.isObject()) {
        std::cerr << "kelvo-probe: " << source << " is not a JSON object: " << errors << "\n";
        return false;
    }
    if (appKey != nullptr) record["appkey"] = *appKey;
    if (stamp) {
        // Indexing a missing member creates it as null, so this one test covers a record without
        // http_headers as well as one where it is null, an array or a string. Such a value is
        // replaced by an empty object, since a header can't be stored in it. Existing header
        // objects keep their other entries.
        if (!record["http_headers"].isObject()) record["http_headers"] = Json::objectValue;
        record["http_headers"][kSeqHeader] = kSeqMarker;
    }
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer put the record on a single line.
    writer["indentation"] = "";
    const std::string rendered = Json::writeString(writer, record);
    if (stamp) {
        // The marker has no character that JSON escapes, so it shows up unchanged in the rendered
        // text. It was stored as a string, so its quotes stay behind in before and after, and the
        // sequence number is sent as a JSON string: number 7 arrives as "7".
        const size_t at = rendered.find(kSeqMarker);
        out->before = rendered.substr(0, at);
        out->after = rendered.substr(at + std::strlen(kSeqMarker));
        out->stamped = true;
    } else {
        out->before = rendered;
    }
    return true;
}

// Returns a connected socket that the caller must close, or -1 once the reason has been printed.
int connectTo(const Options& options) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    const int status = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) {
        std::cerr << "kelvo-probe: " << options.host << ": " << gai_strerror(status) << "\n";
        return -1;
    }
    int fd = -1;
    int error = 0;
    // A host name can resolve to several addresses, IPv6 and IPv4 mixed. They are tried in the
    // order given until one connects; fd >= 0 ends the loop.
    for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
        fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            // Saved at once, because close and freeaddrinfo may change errno before the message is
            // printed. With several failures, the last one is reported.
            error = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        std::cerr << "kelvo-probe: connect " << options.host << ":" << options.port << ": "
                  << std::strerror(error) << "\n";
    return fd;
}

// Returns true once the kernel has taken all the bytes, which doesn't mean that the agent has read
// them. On false, errno still holds the cause for the caller's message, and part of the data may
// already have gone out.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an EPIPE error; without it, SIGPIPE would end the whole process.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Shared by the sender threads, hence the atomics. failed is set but never reset, so one broken
// connection decides the exit status even if the others finish their work.
struct Totals {
    std::atomic<long> records{0};
    std::atomic<long long> bytes{0};
    std::atomic<bool> failed{false};
};

// Sends the records whose index i satisfies i % connections == connection.
void sendOn(const Options& options, const std::vector<Template>& templates, long connection,
            Totals* totals) {
    using Clock = std::chrono::steady_clock;
    const int fd = connectTo(options);
    if (fd < 0) {
        totals->failed = true;
        return;
    }
    // Taken after connecting, so that a slow connect uses up none of this connection's duration or
    // schedule.
    const Clock::time_point start = Clock::now();
    const bool timed = options.duration > 0;
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration));
    // Each connection carries an equal part of the rate: 100 records per second over 4 connections
    // are 25 on each.
    const double perConnectionRate = options.rate / static_cast<double>(options.connections);
    long sentHere = 0;
    // With 3 connections and a count of 10, connection 0 sends indexes 0, 3, 6 and 9, connection 1
    // sends 1, 4 and 7, and connection 2 sends 2, 5 and 8. No index occurs twice, so sequence
    // numbers are unique without the threads coordinating. In a timed run a faster connection gets
    // further ahead, which can leave gaps in the numbers.
    for (long index = connection;; index += options.connections) {
        // A duration takes precedence: count isn't looked at in a timed run.
        if (timed ? Clock::now() >= deadline : index >= options.count) break;
        if (perConnectionRate > 0) {
            // Due times are computed from start, not from the previous record, so delays don't add
            // up. At 25 per second the eleventh record (sentHere 10) is due 0.4 s after start. A
            // connection that has fallen behind finds due in the past and sends without sleeping
            // until it has caught up.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(sentHere / perConnectionRate));
            // Without this, a low rate would have the thread sleep beyond the deadline and then
            // send one more record.
            if (timed && due >= deadline) break;
            std::this_thread::sleep_until(due);
        }
        std::string message = templates[static_cast<size_t>(index) % templates.size()].render(
            options.seqStart + index);
        message.push_back('\0');
        if (!sendAll(fd, message.data(), message.size())) {
            std::cerr << "kelvo-probe: send: " << std::strerror(errno) << "\n";
            totals->failed = true;
            break;
        }
        ++sentHere;
        ++totals->records;
        totals->bytes += static_cast<long long>(message.size());
    }
    close(fd);
}

// Sends every non-empty line of the files, in order, over one connection,
// at the rate asked for. The files are read as they go: day files can be
// large. Returns the exit status.
int replayLines(const Options& options) {
    using Clock = std::chrono::steady_clock;
    if (options.files.empty()) {
        std::cerr << "kelvo-probe: --lines needs at least one file\n";
        return 2;
    }
    // Opens all the files before connecting, so that a wrong name ends the run before any record
    // has been sent.
    std::vector<std::ifstream> inputs;
    for (const std::string& file : options.files) {
        inputs.emplace_back(file, std::ios::binary);
        if (!inputs.back()) {
            std::cerr << "kelvo-probe: cannot read " << file << "\n";
            return 1;
        }
    }
    const int fd = connectTo(options);
    if (fd < 0) return 1;
    const Clock::time_point start = Clock::now();
    long records = 0;
    long long bytes = 0;
    bool failed = false;
    for (size_t i = 0; i < inputs.size() && !failed; ++i) {
        for (std::string line; std::getline(inputs[i], line);) {
            // Drops the carriage return of a CRLF line end. A line holding nothing else thereby
            // becomes empty and is skipped.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            // Paced by the records sent, so skipped empty lines take up no time slot.
            if (options.rate > 0)
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(records / options.rate)));
            line.push_back('\0');
            if (!sendAll(fd, line.data(), line.size())) {
                std::cerr << "kelvo-probe: send: " << std::strerror(errno) << "\n";
                failed = true;
                break;
            }
            ++records;
            bytes += static_cast<long long>(line.size());
        }
        // getline ends the loop in the same way at the end of the file and on a read error; bad()
        // tells the two apart.
        if (inputs[i].bad()) {
            std::cerr << "kelvo-probe: read error in " << options.files[i] << "\n";
            failed = true;
        }
    }
    close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "kelvo-probe: replayed " << records << " lines (" << bytes << " bytes) from "
              << options.files.size() << " file(s) in " << seconds << " s" << std::endl;
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::cerr << kUsage;
        return 2;
    }
    // Has to come before the files are loaded below, which reads each one into memory whole.
    if (options.lines) return replayLines(options);

    std::vector<std::pair<std::string, std::string>> sources;  // (name, text)
    for (const std::string& file : options.files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // Tests in, not text: a failed open shows in in, whereas text is also put in a failed
        // state by a file that is merely empty.
        if (!in) {
            std::cerr << "kelvo-probe: cannot read " << file << "\n";
            return 1;
        }
        sources.emplace_back(file, text.str());
    }
    if (sources.empty())
        for (const char* sample : kBuiltInSamples) sources.emplace_back("built-in sample", sample);

    // Record i is source i % sources with key i % keys; templates are laid
    // out so that i % templates picks exactly that pair.
    std::vector<Template> templates;
    // At least 1, because 0 would give no templates at all, and sendOn takes the index modulo
    // their number.
    const size_t keys = std::max<size_t>(1, options.appKeys.size());
    // This is the least common multiple. 3 sources and 2 keys need 6 templates, but 4 sources and
    // 2 keys just 4: record 5 uses template 1, which is source 1 with key 1, the same as 5 % 4 and
    // 5 % 2.
    const size_t combinations = sources.size() * keys / std::gcd(sources.size(), keys);
    for (size_t i = 0; i < combinations; ++i) {
        const auto& source = sources[i % sources.size()];
        const std::string* key = options.appKeys.empty() ? nullptr : &options.appKeys[i % keys];
        Template entry;
        if (!makeTemplate(source.first, source.second, key, options.stamp, &entry)) return 1;
        templates.push_back(entry);
    }
    // Must be settled before the threads start: with -1, sendOn would stop at its first index. The
    // number of keys doesn't raise the default, so 2 files with 3 keys make 2 records, using the
    // first two keys.
    if (options.count < 0) options.count = static_cast<long>(sources.size());

    const auto start = std::chrono::steady_clock::now();
    Totals totals;
    std::vector<std::thread> threads;
    // std::thread copies its arguments unless they are wrapped, hence cref. Options, templates and
    // totals must outlive the threads and, apart from totals, stay unchanged until the joins
    // below.
    for (long c = 0; c < options.connections; ++c)
        threads.emplace_back(sendOn, std::cref(options), std::cref(templates), c, &totals);
    for (std::thread& thread : threads) thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::cout << "kelvo-probe: sent " << totals.records << " records (" << totals.bytes
              << " bytes) over " << options.connections << " connection(s) in " << seconds
              << " s";
    // The elapsed time includes connecting, so a short run shows a lower rate than the senders
    // reached.
    if (seconds > 0) std::cout << " (" << static_cast<long>(totals.records / seconds) << " records/s)";
    if (options.stamp && totals.records > 0)
        std::cout << "; sequence numbers from " << options.seqStart;
    std::cout << std::endl;
    return totals.failed ? 1 : 0;
}
