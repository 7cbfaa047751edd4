// How the agent's effective settings are made: the names of the settings
// (ConfigProperty), the command-line options that override them and the rules
// that merge command line, configuration file and built-in defaults into a
// Configuration. Everything here runs on the main thread at start-up; afterwards
// each component works on its own copy of the record.
#ifndef KELVO_CONFIG_PROPERTY_H
#define KELVO_CONFIG_PROPERTY_H

#include <string>
#include <utility>
#include <vector>

#include "Configuration.h"

class ConfigFactory;

enum ConfigProperty {
    AGENT_PORT = 0,
    PROTOCOL = 1,
    URL = 2,
    PORT = 3,
    SERVICE = 4,
    OFFLINE = 5,
    OFFLINE_LOG_DIR = 6,
    PROXY_HOST = 7,
    PROXY_PORT = 8,
    PROXY_USER = 9,
    PROXY_PASSWORD = 10,
    SSL_TLS_CA_BUNDLE = 11,
    SSL_TLS_CA_PATH = 12,
    SSL_TLS_INSECURE = 13,
    SEND_INTERVAL = 14,
    SYSTEM_SAMPLE_ENABLE = 15,
    SYSTEM_SAMPLE_INTERVAL = 16,
    CONFIGURATION_LOCATION = 17,
};

// The raw option values of the command line, empty when not given.
struct ProgramArguments {
    std::string agent_port;
    std::string configuration_location;
    std::string offline;
    std::string offline_log_dir;
    std::string port;
    std::string protocol;
    std::string url;
    std::string service;
    std::string proxy_host;
    std::string proxy_port;
    std::string proxy_user;
    std::string proxy_password;
    std::string ssl_tls_ca_bundle;
    std::string ssl_tls_ca_path;
    std::string ssl_tls_insecure;
    std::string system_sample_enable;
    std::string system_sample_interval;
    std::string send_interval;
};

// Option prefixes. Two differ from their setting's name, and deployed start
// scripts rely on them as they are: "-kelvo.offline_dir=" and
// "-kelvo.ssl_tls_insecure_prefix=".
extern const std::string agent_port_prefix;
extern const std::string config_location_prefix;
extern const std::string offline_prefix;
extern const std::string offline_dir_prefix;
extern const std::string port_prefix;
extern const std::string protocol_prefix;
extern const std::string url_prefix;
extern const std::string service_prefix;
extern const std::string proxy_host_prefix;
extern const std::string proxy_port_prefix;
extern const std::string proxy_user_prefix;
extern const std::string proxy_password_prefix;
extern const std::string ssl_tls_ca_bundle_prefix;
extern const std::string ssl_tls_ca_path_prefix;
extern const std::string ssl_tls_insecure_prefix;
extern const std::string system_sample_enable_prefix;
extern const std::string system_sample_interval_prefix;
extern const std::string send_interval_prefix;

// Every option prefix with the name of the setting it gives, in the order of
// ConfigProperty (configuration_location last), for the usage text and the
// configuration check.
const std::vector<std::pair<std::string, std::string>>& commandLineOptions();

class ConfigPropertyUtil {
public:
    // The setting's name, also its key in the configuration file.
    static std::string propertyToString(ConfigProperty property);
    // protocol "://" url ":" port service appkey, nothing trimmed or escaped.
    static std::string getCompleteUrl(Configuration configuration, std::string appkey);
    // Reads at most the first eight entries of the null-terminated vector
    // (the program name and seven options); a repeated option's last value wins.
    static ProgramArguments parseProgramArgs(char** argv);
    // Command line first, then the configuration file, then the defaults;
    // then an agent_port outside 1-65535 and a send_interval below 1 are
    // replaced (1025, 1), each with a warning.
    static Configuration getConfiguration(ProgramArguments arguments);
    // The same values as given, without those replacements (--check reports
    // them as problems instead).
    static Configuration readConfiguration(ProgramArguments arguments);
};

// The file to read for a configuration_location: the default file for an
// empty text or "system-file", none (null) for "system", else that path. The
// caller owns and deletes the factory.
ConfigFactory* retrieveConfigFactory(std::string location);

// One setting, by precedence: a non-empty command-line value, then the file
// (when a factory is given), then the default.
std::string getProperty(std::string argument, std::string name, std::string defaultValue,
                        ConfigFactory* factory);
int getProperty_int(std::string argument, std::string name, int defaultValue,
                    ConfigFactory* factory);
// Command line: "TRUE", "T" or "1" in any case. File: the integer 1; an absent
// key gives false there (the default applies only without a file).
bool getProperty_bool(std::string argument, std::string name, bool defaultValue,
                      ConfigFactory* factory);

#endif
