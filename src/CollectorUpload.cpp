#include "CollectorUpload.h"

// Placeholder until the upload lands.
CollectorUpload::CollectorUpload(Configuration configuration) : configuration(configuration) {}

void CollectorUpload::upload(const std::string&, const org::kelvo::buffer::RawData&) {}
