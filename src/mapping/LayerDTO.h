// LayerDTO: the grouping key of a generic layer's calls, a call code. Plain
// value; no thread concerns.
#ifndef KELVO_LAYER_DTO_H
#define KELVO_LAYER_DTO_H

#include <string>

class LayerDTO {
public:
    void setCode(std::string code);

    const std::string& getCode() const { return code; }

    // Orders by code, in descending byte order: two calls with the same code
    // are one group whatever their minutes.
    bool operator<(const LayerDTO& other) const;

private:
    std::string code;
};

#endif
