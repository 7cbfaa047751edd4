// Configuration: the record of every effective setting of the agent, built
// once at start-up by ConfigPropertyUtil::getConfiguration and never changed
// afterwards. Each component keeps its own copy, so no thread shares one.
//
// The keys, defaults, rules and meanings of the fields are the rows of
// SettingsTable; a field without a row there is no setting.
#ifndef KELVO_CONFIGURATION_H
#define KELVO_CONFIGURATION_H

#include <cstdint>
#include <string>

struct Configuration {
    int agent_port;               // TCP port of the probe listener
    std::string port;             // collector port, text inserted in the URL
    std::string protocol;         // URL scheme
    std::string url;              // collector host name
    std::string service;          // collect path; the application key follows it
    int offline;                  // non-zero: write daily files instead of uploading
    std::string offline_log_dir;  // prefix of the rejected-message dump files (the
                                  // offline files read it afresh from the file)
    std::string proxy_host;
    int proxy_port;
    std::string proxy_user;
    std::string proxy_password;
    std::string ssl_tls_ca_bundle;
    std::string ssl_tls_ca_path;
    int ssl_tls_insecure;         // 1: no certificate-chain check when no CA is given
    bool system_sample_enable;    // log the number of samples each cycle sends
    int system_sample_interval;   // seconds between two host samples
    int send_interval;            // seconds between two send cycles

    // Read from the configuration file only (no command-line option).
    int64_t max_queue_bytes;      // message text waiting in the queue
    int64_t max_message_bytes;    // one probe message
    int max_connections;          // open probe connections
    int64_t max_pending_bytes;    // unfinished messages of all connections
    int partial_message_timeout;  // seconds an unfinished message may stay silent
    int max_request_uuids;        // entries of the request-uuid table
    int shutdown_timeout;         // seconds for the last cycle at shutdown
    std::string agent_bind_address;  // IPv4 address of the probe listener
    int64_t retry_buffer_bytes;   // encoded batches kept for retry; 0: no retry
    int retry_max_interval;       // seconds, the longest backoff between retries
    std::string spool_dir;        // kept batches on disk; empty: no spool
    int64_t spool_max_bytes;      // bytes of the spool folder
    std::string spool_policy;     // "on_failure" or "always": when a batch is written to the spool
    std::string dictionary_copy;  // "per_batch" or "per_record"
    int status_port;              // status and metrics endpoint; 0: off
    std::string status_bind_address;

    // Every setting at its built-in default.
    Configuration();
};

#endif
