/*
 * Turns the command line, an optional configuration file and built-in defaults into one
 * Configuration. parseProgramArgs first collects raw option texts; getConfiguration then passes
 * them to readConfiguration, which opens the file chosen by configuration_location and merges
 * setting by setting through the getProperty helpers. An empty text means "not given" all along
 * this path, which is how a setting falls through to the next source. Range corrections come last,
 * in getConfiguration, so readConfiguration still shows the values as given.
 */
#include "ConfigProperty.h"

#include <cctype>
#include <memory>
#include <sstream>
#include <utility>

#include "AgentConstants.h"
#include "ConfigFactory.h"
#include "FileSettings.h"
#include "Logger.h"
#include "NumberText.h"

// Each prefix ends in '=', so no prefix is the start of another: "-kelvo.offline_dir=/x" does not
// match "-kelvo.offline=". Matching relies on this, because it stops at the first hit.
const std::string agent_port_prefix = "-kelvo.agent_port=";
const std::string config_location_prefix = "-kelvo.configuration_location=";
const std::string offline_prefix = "-kelvo.offline=";
const std::string offline_dir_prefix = "-kelvo.offline_dir=";
const std::string port_prefix = "-kelvo.port=";
const std::string protocol_prefix = "-kelvo.protocol=";
const std::string url_prefix = "-kelvo.url=";
const std::string service_prefix = "-kelvo.service=";
const std::string proxy_host_prefix = "-kelvo.proxy_host=";
const std::string proxy_port_prefix = "-kelvo.proxy_port=";
const std::string proxy_user_prefix = "-kelvo.proxy_user=";
const std::string proxy_password_prefix = "-kelvo.proxy_password=";
const std::string ssl_tls_ca_bundle_prefix = "-kelvo.ssl_tls_ca_bundle=";
const std::string ssl_tls_ca_path_prefix = "-kelvo.ssl_tls_ca_path=";
const std::string ssl_tls_insecure_prefix = "-kelvo.ssl_tls_insecure_prefix=";
const std::string system_sample_enable_prefix = "-kelvo.system_sample_enable=";
const std::string system_sample_interval_prefix = "-kelvo.system_sample_interval=";
const std::string send_interval_prefix = "-kelvo.send_interval=";

namespace {

// Index 0 is the program name, so options count at indexes 1 to 7; settings beyond that have to
// come from the configuration file.
const int kMaxExaminedArguments = 8;
// The mask has a fixed length, so the log does not reveal how long the password is.
const char* const kPasswordMask = "********";

bool startsWith(const std::string& text, const std::string& prefix) {
    // compare clips the range to the text's length, so a text shorter than the prefix is simply
    // unequal and nothing is thrown.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& commandLineOptions() {
    // Built on the first call from copies of the prefixes above, so call it only once this file's
    // globals are initialised, as they are by the time main runs. The setting names are written
    // out again here and must stay equal to those of propertyToString.
    static const std::vector<std::pair<std::string, std::string>> all = {
        {agent_port_prefix, "agent_port"},
        {protocol_prefix, "protocol"},
        {url_prefix, "url"},
        {port_prefix, "port"},
        {service_prefix, "service"},
        {offline_prefix, "offline"},
        {offline_dir_prefix, "offline_log_dir"},
        {proxy_host_prefix, "proxy_host"},
        {proxy_port_prefix, "proxy_port"},
        {proxy_user_prefix, "proxy_user"},
        {proxy_password_prefix, "proxy_password"},
        {ssl_tls_ca_bundle_prefix, "ssl_tls_ca_bundle"},
        {ssl_tls_ca_path_prefix, "ssl_tls_ca_path"},
        {ssl_tls_insecure_prefix, "ssl_tls_insecure"},
        {send_interval_prefix, "send_interval"},
        {system_sample_enable_prefix, "system_sample_enable"},
        {system_sample_interval_prefix, "system_sample_interval"},
        {config_location_prefix, "configuration_location"},
    };
    return all;
}

// readConfiguration uses these names as file keys, so changing one changes which key is read from
// existing files.
std::string ConfigPropertyUtil::propertyToString(ConfigProperty property) {
    switch (property) {
        case AGENT_PORT: return "agent_port";
        case PROTOCOL: return "protocol";
        case URL: return "url";
        case PORT: return "port";
        case SERVICE: return "service";
        case OFFLINE: return "offline";
        case OFFLINE_LOG_DIR: return "offline_log_dir";
        case PROXY_HOST: return "proxy_host";
        case PROXY_PORT: return "proxy_port";
        case PROXY_USER: return "proxy_user";
        case PROXY_PASSWORD: return "proxy_password";
        case SSL_TLS_CA_BUNDLE: return "ssl_tls_ca_bundle";
        case SSL_TLS_CA_PATH: return "ssl_tls_ca_path";
        case SSL_TLS_INSECURE: return "ssl_tls_insecure";
        case SEND_INTERVAL: return "send_interval";
        case SYSTEM_SAMPLE_ENABLE: return "system_sample_enable";
        case SYSTEM_SAMPLE_INTERVAL: return "system_sample_interval";
        case CONFIGURATION_LOCATION: return "configuration_location";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown config property";
}

std::string ConfigPropertyUtil::getCompleteUrl(Configuration configuration, std::string appkey) {
    std::ostringstream url;
    url << configuration.protocol << "://" << configuration.url << ":" << configuration.port
        << configuration.service << appkey;
    return url.str();
}

ProgramArguments ConfigPropertyUtil::parseProgramArgs(char** argv) {
    ProgramArguments arguments;
    // Pairs each prefix with the field of the local record that receives its value; an option
    // missing here is logged but otherwise ignored.
    const std::pair<const std::string*, std::string*> options[] = {
        {&agent_port_prefix, &arguments.agent_port},
        {&config_location_prefix, &arguments.configuration_location},
        {&offline_prefix, &arguments.offline},
        {&offline_dir_prefix, &arguments.offline_log_dir},
        {&port_prefix, &arguments.port},
        {&protocol_prefix, &arguments.protocol},
        {&url_prefix, &arguments.url},
        {&service_prefix, &arguments.service},
        {&proxy_host_prefix, &arguments.proxy_host},
        {&proxy_port_prefix, &arguments.proxy_port},
        {&proxy_user_prefix, &arguments.proxy_user},
        {&proxy_password_prefix, &arguments.proxy_password},
        {&ssl_tls_ca_bundle_prefix, &arguments.ssl_tls_ca_bundle},
        {&ssl_tls_ca_path_prefix, &arguments.ssl_tls_ca_path},
        {&ssl_tls_insecure_prefix, &arguments.ssl_tls_insecure},
        {&system_sample_enable_prefix, &arguments.system_sample_enable},
        {&system_sample_interval_prefix, &arguments.system_sample_interval},
        {&send_interval_prefix, &arguments.send_interval},
    };
    if (argv == nullptr) return arguments;

    // The null test comes before the entry is made into a string, since a std::string cannot be
    // built from a null pointer.
    for (int i = 0; i < kMaxExaminedArguments && argv[i] != nullptr; ++i) {
        const std::string entry = argv[i];
        // Only the logged text is masked; the matching loop below still stores the real password
        // from entry.
        if (startsWith(entry, proxy_password_prefix)) {
            const std::string masked = proxy_password_prefix + kPasswordMask;
            Logger::getInstance()->debug("Program argument[%i] : %s", i, masked.c_str());
        } else {
            Logger::getInstance()->debug("Program argument[%i] : %s", i, entry.c_str());
        }
        for (const auto& option : options) {
            // Everything after the first '=' is kept, further '=' signs included. "-kelvo.port="
            // stores an empty text, which later counts as not given and also cancels an earlier
            // "-kelvo.port=8080".
            if (startsWith(entry, *option.first)) {
                *option.second = entry.substr(option.first->size());
                break;
            }
        }
    }
    return arguments;
}

Configuration ConfigPropertyUtil::getConfiguration(ProgramArguments arguments) {
    // The merge must be complete before the checks, so that a value from any source is covered:
    // agent_port 0 or 65536 becomes 1025, while 1 and 65535 stay.
    Configuration c = readConfiguration(arguments);
    // A port outside the 16-bit range would bind some other port (its low
    // bits) while the banner shows the value given: refuse it like a value
    // of the wrong type.
    if (c.agent_port < 1 || c.agent_port > 65535) {
        Logger::getInstance()->warn("Configuration setting agent_port = %d is not a port from 1 to 65535; the "
                                    "default 1025 applies",
                                    c.agent_port);
        c.agent_port = 1025;
    }
    // No interval would make the sender cycle without pause, a core busy and
    // the log flooded.
    if (c.send_interval < 1) {
        Logger::getInstance()->warn("Configuration setting send_interval = %d is below 1 second; 1 applies",
                                    c.send_interval);
        c.send_interval = 1;
    }
    return c;
}

Configuration ConfigPropertyUtil::readConfiguration(ProgramArguments arguments) {
    // Owns the factory until this method returns; the raw pointer below is null when the location
    // is "system". The location itself is taken from the command line alone, as it decides which
    // file is opened.
    std::unique_ptr<ConfigFactory> factory(retrieveConfigFactory(arguments.configuration_location));
    ConfigFactory* file = factory.get();
    auto key = [](ConfigProperty property) { return propertyToString(property); };

    Configuration c;
    c.agent_port = getProperty_int(arguments.agent_port, key(AGENT_PORT), 1025, file);
    // Text, unlike agent_port: the file must hold port = "443" with quotes, because an unquoted
    // 443 has the wrong type and is ignored with a warning.
    c.port = getProperty(arguments.port, key(PORT), "443", file);
    c.protocol = getProperty(arguments.protocol, key(PROTOCOL), "https", file);
    c.url = getProperty(arguments.url, key(URL), agent::DEFAULT_COLLECTOR_HOST, file);
    c.service = getProperty(arguments.service, key(SERVICE), "/collect/rawdata/", file);
    c.offline = getProperty_int(arguments.offline, key(OFFLINE), 0, file);
    c.offline_log_dir =
        getProperty(arguments.offline_log_dir, key(OFFLINE_LOG_DIR), "/tmp/kelvo/offline/", file);
    c.proxy_host = getProperty(arguments.proxy_host, key(PROXY_HOST), "", file);
    c.proxy_port = getProperty_int(arguments.proxy_port, key(PROXY_PORT), 0, file);
    c.proxy_user = getProperty(arguments.proxy_user, key(PROXY_USER), "", file);
    c.proxy_password = getProperty(arguments.proxy_password, key(PROXY_PASSWORD), "", file);
    c.ssl_tls_ca_bundle = getProperty(arguments.ssl_tls_ca_bundle, key(SSL_TLS_CA_BUNDLE), "", file);
    c.ssl_tls_ca_path = getProperty(arguments.ssl_tls_ca_path, key(SSL_TLS_CA_PATH), "", file);
    c.ssl_tls_insecure = getProperty_int(arguments.ssl_tls_insecure, key(SSL_TLS_INSECURE), 0, file);
    c.system_sample_enable =
        getProperty_bool(arguments.system_sample_enable, key(SYSTEM_SAMPLE_ENABLE), true, file);
    c.system_sample_interval =
        getProperty_int(arguments.system_sample_interval, key(SYSTEM_SAMPLE_INTERVAL), 60, file);
    c.send_interval = getProperty_int(arguments.send_interval, key(SEND_INTERVAL), 30, file);
    // Receives the same pointer as the helpers, so it is null when no file is used.
    FileSettings::read(file, c);
    return c;
}

ConfigFactory* retrieveConfigFactory(std::string location) {
    // The result is non-null even if the file cannot be read; such a factory answers as if the
    // file were empty.
    if (location.empty() || location == "system-file") return new ConfigFactory();
    if (location == "system") return nullptr;
    return new ConfigFactory(location);
}

std::string getProperty(std::string argument, std::string name, std::string defaultValue,
                        ConfigFactory* factory) {
    if (!argument.empty()) return argument;
    // An empty string in the file also yields the default.
    if (factory != nullptr) return factory->getProperty(name, defaultValue);
    return defaultValue;
}

int getProperty_int(std::string argument, std::string name, int defaultValue,
                    ConfigFactory* factory) {
    // Any non-empty text wins, so "-kelvo.offline=0" overrides offline = 1 in the file.
    if (!argument.empty()) return NumberText::toInt32(argument);
    if (factory != nullptr) return factory->getProperty_int(name, defaultValue);
    return defaultValue;
}

bool getProperty_bool(std::string argument, std::string name, bool defaultValue,
                      ConfigFactory* factory) {
    if (!argument.empty()) {
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values other than EOF. The argument is a copy, so the caller's text is unchanged.
        for (char& ch : argument) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Any other text, "yes" or "0" for instance, means false and does not fall back to the
        // file.
        return argument == "TRUE" || argument == "T" || argument == "1";
    }
    // The one-argument lookup returns 0 for an absent key, hence false; a file value of 2 is false
    // as well.
    if (factory != nullptr) return factory->getProperty_int(name) == 1;
    return defaultValue;
}
