// Configuration: the record of every effective setting of the agent, built
// once at start-up by ConfigPropertyUtil::getConfiguration and never changed
// afterwards. Each component keeps its own copy, so no thread shares one.
#ifndef KELVO_CONFIGURATION_H
#define KELVO_CONFIGURATION_H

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

    // Texts empty, numbers zero; getConfiguration assigns every field.
    Configuration();
};

#endif
