// LayerDTO: the grouping key of a generic layer's calls, a call code and its
// minute. Plain value; no thread concerns.
#ifndef KELVO_LAYER_DTO_H
#define KELVO_LAYER_DTO_H

#include <string>

class LayerDTO {
public:
    void setValue(std::string code, long timestamp);

    const std::string& getCode() const { return code; }
    long getTimestamp() const { return timestamp; }

    // Orders by code alone, in descending byte order: two calls with the same
    // code are one group whatever their minutes.
    bool operator<(const LayerDTO& other) const;

private:
    std::string code;
    long timestamp = 0;  // start of the call's minute, ms since the epoch
};

#endif
