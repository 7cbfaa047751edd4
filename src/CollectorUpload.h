// CollectorUpload: delivers one batch to the collector with one HTTP(S) PUT
// through libcurl, with the TLS and proxy choices of the settings.
#ifndef KELVO_COLLECTOR_UPLOAD_H
#define KELVO_COLLECTOR_UPLOAD_H

#include "BatchUploader.h"
#include "ConfigProperty.h"

class CollectorUpload : public BatchUploader {
public:
    explicit CollectorUpload(Configuration configuration);
    // Sender thread only. Logs failures; never retries.
    void upload(const std::string& appKey, const org::kelvo::buffer::RawData& batch) override;

private:
    Configuration configuration;
};

#endif
