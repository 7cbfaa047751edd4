/*
 * Keeps the settings as rows of data and works on a Configuration through them: filling defaults,
 * finding a row by option or file key, testing a value against its rule and writing the start's
 * log lines. The rows are built once, on the first call of all(), and the lookups return pointers
 * into that one vector. A row reaches its setting through a member pointer, so the loops here need
 * no code per setting. Rules only give a verdict: allows() changes nothing, and the fix named in a
 * row is data for the caller.
 */
#include "settings/SettingsTable.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/AgentConstants.h"

namespace {

// The same eight characters whatever the secret's length, so that a log line does not give the
// length away.
const char* const kMask = "********";
// Upper bound for settings held in an int member: a larger number would pass the rule and then be
// cut by the cast in SettingField::set.
const int64_t kIntMax = std::numeric_limits<int>::max();
const int64_t kInt64Max = std::numeric_limits<int64_t>::max();

bool isIpv4Address(const std::string& value) {
    in_addr address;
    return inet_pton(AF_INET, value.c_str(), &address) == 1;
}

// The collector port is text, inserted in the URL as it stands.
bool isPortText(const std::string& text) {
    // Both tests must come before std::stol, which throws on a text without digits and on a number
    // too large for a long. Five characters are enough for 65535; "70000" gets past this line and
    // fails the range test below.
    if (!isWholeNumber(text) || text.size() > 5) return false;
    const long port = std::stol(text);
    return port >= 1 && port <= 65535;
}

// The empty test comes first, so an empty text breaks the rule without its first character being
// looked at.
bool startsWithSlash(const std::string& text) { return !text.empty() && text[0] == '/'; }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

using C = Configuration;

// Column by column: key, option, property, field, default, rule, fix, how
// the start logs it, secret, meaning.
std::vector<Setting> makeRows() {
    // The order of the rows is the order of all() and of the "Setting" log lines; the banner has
    // its own numbering. A row without a command-line option has nullptr and kNoProperty in those
    // columns. A row with {} as its field, as configuration_location has, is backed by no member
    // of Configuration. No Configuration may be constructed in here: its constructor calls all(),
    // which would re-enter the initialization that is still running.
    return {
        // A port outside the 16-bit range would bind some other port (its low
        // bits) while the banner shows the value given: the default applies.
        {"agent_port", "-kelvo.agent_port=", AGENT_PORT, &C::agent_port, 1025,
         between(1, 65535, "a port from 1 to 65535"), SettingFix::Default,
         banner(4, "*** Kelvo Agent Port : %i "), false, "TCP port of the probe listener"},
        {"port", "-kelvo.port=", PORT, &C::port, "443",
         textWhere(isPortText, "is not a port from 1 to 65535"), SettingFix::Keep,
         banner(6, "*** Kelvo Platform Port (port) : %s "), false, "Collector port, as text"},
        {"protocol", "-kelvo.protocol=", PROTOCOL, &C::protocol, "https", oneOf({"http", "https"}),
         SettingFix::Keep, banner(7, "*** Protocol use (protocol) : %s "), false, "Scheme of the collector URL"},
        {"url", "-kelvo.url=", URL, &C::url, agent::DEFAULT_COLLECTOR_HOST, anyValue(), SettingFix::Keep,
         banner(5, "*** Kelvo Platform URL (url) : %s "), false, "Collector host name"},
        {"service", "-kelvo.service=", SERVICE, &C::service, "/collect/rawdata/",
         textWhere(startsWithSlash, "does not start with \"/\" (it follows the port in the URL)"),
         SettingFix::Keep, hidden(), false, "Collect path; the application key follows it"},
        {"offline", "-kelvo.offline=", OFFLINE, &C::offline, 0, anyValue(), SettingFix::Keep,
         banner(8, "*** Offline mode (offline) : %i "), false, "Non-zero: write daily files instead of uploading"},
        // Two options differ from their setting's name, and deployed start
        // scripts rely on them as they are.
        {"offline_log_dir", "-kelvo.offline_dir=", OFFLINE_LOG_DIR, &C::offline_log_dir, "/tmp/kelvo/offline/",
         anyValue(), SettingFix::Keep, banner(9, "*** Offline directory storage (offline_log_dir) : %s "), false,
         "Prefix of the rejected-message dump files"},
        {"proxy_host", "-kelvo.proxy_host=", PROXY_HOST, &C::proxy_host, "", anyValue(), SettingFix::Keep,
         hidden(), false, "HTTP(S) proxy"},
        {"proxy_port", "-kelvo.proxy_port=", PROXY_PORT, &C::proxy_port, 0,
         between(0, 65535, "a port from 0 to 65535"), SettingFix::Keep, hidden(), false,
         "Proxy port; 0: the proxy's default"},
        {"proxy_user", "-kelvo.proxy_user=", PROXY_USER, &C::proxy_user, "", anyValue(), SettingFix::Keep,
         hidden(), false, "Proxy user name"},
        {"proxy_password", "-kelvo.proxy_password=", PROXY_PASSWORD, &C::proxy_password, "", anyValue(),
         SettingFix::Keep, hidden(), true, "Proxy password; masked in the log and in --check"},
        {"ssl_tls_ca_bundle", "-kelvo.ssl_tls_ca_bundle=", SSL_TLS_CA_BUNDLE, &C::ssl_tls_ca_bundle, "",
         anyValue(), SettingFix::Keep, banner(10, "*** CA Bundle path (ssl_tls_ca_bundle) : %s "), false,
         "PEM file of the CAs that may sign the collector's certificate"},
        {"ssl_tls_ca_path", "-kelvo.ssl_tls_ca_path=", SSL_TLS_CA_PATH, &C::ssl_tls_ca_path, "", anyValue(),
         SettingFix::Keep, hidden(), false, "Folder of CA certificates (hashed names)"},
        {"ssl_tls_insecure", "-kelvo.ssl_tls_insecure_prefix=", SSL_TLS_INSECURE, &C::ssl_tls_insecure, 0,
         anyValue(), SettingFix::Keep, banner(11, "*** SSL/TLS insecure (ssl_tls_insecure) : %i"), false,
         "1, and no CA given: the certificate chain is not checked"},
        {"system_sample_enable", "-kelvo.system_sample_enable=", SYSTEM_SAMPLE_ENABLE, &C::system_sample_enable,
         true, anyValue(), SettingFix::Keep, hidden(), false, "Logs the number of host samples each cycle sends"},
        {"system_sample_interval", "-kelvo.system_sample_interval=", SYSTEM_SAMPLE_INTERVAL,
         &C::system_sample_interval, 60, atLeastSeconds(1), SettingFix::Keep, hidden(), false,
         "Seconds between two host samples"},
        // No interval would make the sender cycle without pause, a core busy
        // and the log flooded.
        {"send_interval", "-kelvo.send_interval=", SEND_INTERVAL, &C::send_interval, 30, atLeastSeconds(1),
         SettingFix::Minimum, hidden(), false, "Seconds between two send cycles"},
        {"configuration_location", "-kelvo.configuration_location=", CONFIGURATION_LOCATION, {}, "", anyValue(),
         SettingFix::Keep, hidden(), false,
         "The settings file: empty or system-file for the fixed file, system for none, or a path"},

        {"max_queue_bytes", nullptr, kNoProperty, &C::max_queue_bytes, 268435456,
         between(1, kInt64Max, "a positive number of bytes"), SettingFix::Default, settingLine(), false,
         "Message text waiting in the queue"},
        {"max_message_bytes", nullptr, kNoProperty, &C::max_message_bytes, 16777216,
         between(1, kInt64Max, "a positive number of bytes"), SettingFix::Default, settingLine(), false,
         "Longest probe message"},
        {"max_connections", nullptr, kNoProperty, &C::max_connections, 1024,
         between(1, kIntMax, "a positive number"), SettingFix::Default, settingLine(), false,
         "Open probe connections"},
        {"max_pending_bytes", nullptr, kNoProperty, &C::max_pending_bytes, 67108864,
         between(1, kInt64Max, "a positive number of bytes"), SettingFix::Default, settingLine(), false,
         "Memory the unfinished messages of all probe connections may hold"},
        {"partial_message_timeout", nullptr, kNoProperty, &C::partial_message_timeout, 60,
         between(1, 86400, "a number of seconds from 1 to 86400"), SettingFix::Default, settingLine(), false,
         "Seconds an unfinished probe message may go without a new byte"},
        {"max_request_uuids", nullptr, kNoProperty, &C::max_request_uuids, 100000,
         between(1, kIntMax, "a positive number"), SettingFix::Default, settingLine(), false,
         "Entries of the table of request uuids"},
        {"shutdown_timeout", nullptr, kNoProperty, &C::shutdown_timeout, 10,
         between(0, 86400, "a number of seconds from 0 to 86400"), SettingFix::Default, settingLine(), false,
         "Seconds (0–86400) that the last cycle may take at a graceful shutdown"},
        {"agent_bind_address", nullptr, kNoProperty, &C::agent_bind_address, "0.0.0.0",
         textWhere(isIpv4Address, "is not an IPv4 address"), SettingFix::Default, settingLine(), false,
         "IPv4 address of the probe listener"},
        {"retry_buffer_bytes", nullptr, kNoProperty, &C::retry_buffer_bytes, 67108864,
         between(0, kInt64Max, "a number of bytes, 0 or more"), SettingFix::Default, settingLine(), false,
         "Encoded batches kept in memory for retry; 0: no retry"},
        {"retry_max_interval", nullptr, kNoProperty, &C::retry_max_interval, 300,
         between(1, 86400, "a number of seconds from 1 to 86400"), SettingFix::Default, settingLine(), false,
         "Longest pause between two retries, in seconds"},
        {"spool_dir", nullptr, kNoProperty, &C::spool_dir, "/var/lib/kelvo/spool", anyValue(),
         SettingFix::Keep, settingLine(), false,
         "Folder of kept batches on disk, surviving restarts; empty: no spool"},
        {"spool_max_bytes", nullptr, kNoProperty, &C::spool_max_bytes, 268435456,
         between(1, kInt64Max, "a positive number of bytes"), SettingFix::Default, settingLine(), false,
         "Bytes the spool folder may hold"},
        {"spool_policy", nullptr, kNoProperty, &C::spool_policy, "on_failure", oneOf({"on_failure", "always"}),
         SettingFix::Default, settingLine(), false,
         "When a batch goes to the spool: \"on_failure\" or \"always\""},
        {"dictionary_copy", nullptr, kNoProperty, &C::dictionary_copy, "per_batch",
         oneOf({"per_batch", "per_record"}), SettingFix::Default, settingLine(), false,
         "How the class and method dictionaries go into batches"},
        {"status_port", nullptr, kNoProperty, &C::status_port, 0,
         between(0, 65535, "a port from 0 (off) to 65535"), SettingFix::Default, settingLine(), false,
         "Port of the status and metrics endpoint"},
        {"status_bind_address", nullptr, kNoProperty, &C::status_bind_address, "127.0.0.1",
         textWhere(isIpv4Address, "is not an IPv4 address"), SettingFix::Default, settingLine(), false,
         "IPv4 address of the status endpoint"},
    };
}

}  // namespace

// Accepts one optional sign followed by decimal digits only, so "-5" and "+5" pass while " 5",
// "5s" and "0x10" do not. It says nothing about size: a text of thirty digits passes too, and a
// caller that converts it must bound it first.
bool isWholeNumber(const std::string& text) {
    // Index of the first character that must be a digit: 1 after a sign, else 0.
    size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Catches both the empty text (0 == 0) and a lone sign (1 == 1), which the loop would
    // otherwise let through without seeing a digit.
    if (at == text.size()) return false;
    for (; at < text.size(); ++at)
        if (text[at] < '0' || text[at] > '9') return false;
    return true;
}

// Tells whether a value keeps the rule, using the part of it that fits the type: the bounds for
// integers and flags, the choices and the predicate for texts.
bool SettingRule::allows(SettingType type, const SettingValue& value) const {
    // The breach text doubles as the mark that there is a rule at all. A rule with bounds but no
    // such text would allow everything, which is why each helper that restricts a value also sets
    // it.
    if (broken.empty()) return true;
    // Both bounds are inclusive: with 1 to 65535, the values 1 and 65535 pass, 0 and 65536 do not.
    if (type != SettingType::Text) return value.number >= minimum && value.number <= maximum;
    // The comparison is exact and case-sensitive, so "HTTPS" is refused where "https" is a choice.
    // An empty list means no restriction by choice.
    if (!choices.empty() && std::find(choices.begin(), choices.end(), value.text) == choices.end()) return false;
    // Reached by a text that is among the choices or has none to match; without a predicate it
    // passes.
    return valid == nullptr || valid(value.text);
}

SettingRule anyValue() { return SettingRule(); }

// The breach text is worded to follow the key and value, as in "agent_port = 70000 is not a port
// from 1 to 65535", so `what` must be a noun phrase with its article.
SettingRule between(int64_t minimum, int64_t maximum, const std::string& what) {
    SettingRule rule;
    rule.minimum = minimum;
    rule.maximum = maximum;
    rule.broken = "is not " + what;
    return rule;
}

// A lower bound for a number of seconds; the upper one is the largest int, because the members
// that use this rule are ints.
SettingRule atLeastSeconds(int64_t minimum) {
    SettingRule rule = between(minimum, std::numeric_limits<int>::max(),
                               "a number of seconds of at least " + std::to_string(minimum));
    // The minimum in words, with the unit in the singular for 1: "1 second", but "5 seconds".
    rule.belowMinimum = std::to_string(minimum) + (minimum == 1 ? " second" : " seconds");
    return rule;
}

// Builds the breach text from the choices themselves, so the message cannot drift from the test:
// {"http", "https"} gives: is not "http" or "https".
SettingRule oneOf(std::vector<std::string> choices) {
    SettingRule rule;
    rule.broken = "is not";
    for (size_t i = 0; i < choices.size(); ++i) rule.broken += (i == 0 ? " " : " or ") + quoted(choices[i]);
    // Must stay after the loop, which still reads the list that is moved away here.
    rule.choices = std::move(choices);
    return rule;
}

// Takes a plain function pointer, so the predicate can carry no state of its own. The breach text
// is used as given and, unlike in between(), has to bring its own verb.
SettingRule textWhere(bool (*valid)(const std::string&), const std::string& broken) {
    SettingRule rule;
    rule.valid = valid;
    rule.broken = broken;
    return rule;
}

SettingLog hidden() { return SettingLog(); }

// `line` is only a sort key for bannerLines, so the numbers need not start at 1, but two equal
// ones would leave their order open. `format` must contain a '%' followed by one conversion
// letter, since bannerLines replaces exactly those two characters.
SettingLog banner(int line, const char* format) {
    SettingLog log;
    log.kind = SettingLog::Banner;
    log.bannerLine = line;
    log.format = format;
    return log;
}

// Needs no format: settingLines makes the line from the key and the value.
SettingLog settingLine() {
    SettingLog log;
    log.kind = SettingLog::SettingLine;
    return log;
}

// int and int64_t members are both Integer, since values travel as one wide number; only get and
// set tell them apart. A field without a member also comes out as Integer.
SettingType SettingField::type() const {
    if (flag) return SettingType::Flag;
    if (text) return SettingType::Text;
    return SettingType::Integer;
}

// Reads the member through whichever pointer the row has set. A field that names no member gives a
// default-constructed value.
SettingValue SettingField::get(const Configuration& configuration) const {
    if (integer) return SettingValue(configuration.*integer);
    if (wide) return SettingValue(configuration.*wide);
    if (flag) return SettingValue(configuration.*flag);
    if (text) return SettingValue(configuration.*text);
    return SettingValue();
}

// Writes without testing the row's rule, so a value that breaks it is stored as it is. A number
// beyond the range of int does not survive the cast, and any non-zero number turns a flag on. With
// no member named, nothing happens.
void SettingField::set(Configuration& configuration, const SettingValue& value) const {
    if (integer) configuration.*integer = static_cast<int>(value.number);
    if (wide) configuration.*wide = value.number;
    if (flag) configuration.*flag = value.number != 0;
    if (text) configuration.*text = value.text;
}

// The form for messages: texts in quotes, numbers bare. A secret is masked only when it is not
// empty, so "" still shows that no password was set.
std::string Setting::shown(const SettingValue& value) const {
    if (type() != SettingType::Text) return std::to_string(value.number);
    return quoted(secret && !value.text.empty() ? kMask : value.text);
}

// The bare value, without quotes and without the mask. As bannerLines uses it, a secret setting
// must not be given a banner.
std::string Setting::plain(const SettingValue& value) const {
    return type() == SettingType::Text ? value.text : std::to_string(value.number);
}

// Built on the first call and constant from then on, so the addresses of the rows stay valid for
// the pointers that byProperty, ofProperty and inFile return.
const std::vector<Setting>& SettingsTable::all() {
    static const std::vector<Setting> rows = makeRows();
    return rows;
}

// The rows that are not file-only, as pointers into all(), arranged once by their ConfigProperty
// number.
const std::vector<const Setting*>& SettingsTable::byProperty() {
    static const std::vector<const Setting*> rows = [] {
        std::vector<const Setting*> out;
        for (const Setting& setting : all())
            if (!setting.fileOnly()) out.push_back(&setting);
        // The table is laid out for its readers, so the order of the enumeration has to be made
        // here rather than assumed.
        std::sort(out.begin(), out.end(),
                  [](const Setting* a, const Setting* b) { return a->property < b->property; });
        return out;
    }();
    return rows;
}

// Looks through byProperty instead of all() because the rows without an option share kNoProperty
// and are no answer to a lookup by property. Null when no row has the number, so the caller must
// test the result.
const Setting* SettingsTable::ofProperty(int property) {
    for (const Setting* setting : byProperty())
        if (setting->property == property) return setting;
    return nullptr;
}

// The key must match exactly, case included. A row that is not meant for the file is passed over,
// so its key gives null just as an unknown one does.
const Setting* SettingsTable::inFile(const std::string& key) {
    for (const Setting& setting : all())
        if (setting.inFile() && key == setting.key) return &setting;
    return nullptr;
}

// Runs for every Configuration constructed. A number or flag added to the record without a row
// here would stay uninitialized, as nothing else in the constructor sets it. The
// configuration_location row has no member, so set() does nothing for it.
void SettingsTable::applyDefaults(Configuration& configuration) {
    for (const Setting& setting : all()) setting.field.set(configuration, setting.fallback);
}

// Gathers the banner rows, puts them in banner order and fills each format with the current value.
std::vector<std::string> SettingsTable::bannerLines(const Configuration& configuration) {
    std::vector<const Setting*> shown;
    for (const Setting& setting : all())
        if (setting.log.kind == SettingLog::Banner) shown.push_back(&setting);
    std::sort(shown.begin(), shown.end(),
              [](const Setting* a, const Setting* b) { return a->log.bannerLine < b->log.bannerLine; });
    std::vector<std::string> lines;
    for (const Setting* setting : shown) {
        // The format is ours; the value goes in as text, never as a format.
        std::string line = setting->log.format;
        // Finds the first '%' of the format; a format without one would make the replace below
        // throw std::out_of_range.
        const size_t at = line.find('%');
        // The conversion is two characters, "%i" or "%s", and its letter does not matter, as
        // plain() has already made text of the value. With 1025, "*** Kelvo Agent Port : %i "
        // becomes "*** Kelvo Agent Port : 1025 ".
        line.replace(at, 2, setting->plain(setting->field.get(configuration)));
        lines.push_back(line);
    }
    return lines;
}

// One line per row marked for it, in table order, with the values in force rather than the
// defaults.
std::vector<std::string> SettingsTable::settingLines(const Configuration& configuration) {
    std::vector<std::string> lines;
    for (const Setting& setting : all()) {
        if (setting.log.kind != SettingLog::SettingLine) continue;
        // shown() rather than plain(), so an empty text is visible as "" and a secret would be
        // masked.
        const std::string value = setting.shown(setting.field.get(configuration));
        // Gives, with the defaults, lines such as: Setting status_port = 0, and: Setting
        // spool_policy = "on_failure".
        lines.push_back(std::string("Setting ") + setting.key + " = " + value);
    }
    return lines;
}
