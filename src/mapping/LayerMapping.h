// LayerMapping: a record's "layers" onto its Transaction: database and
// web-service figures summed over the record's layers of those types,
// exception layers as errors, every other type as a Layer with one
// LayerDetail per call code. Sender thread only; keeps no state.
#ifndef KELVO_LAYER_MAPPING_H
#define KELVO_LAYER_MAPPING_H

#include "rawdata.pb.h"

class JsonView;
class FastView;

// `layers` is the record's "layers" array, or absent when there is none.
// Values outside the record format are read as RecordValues.h says. Made
// for JsonView and FastView.
template <typename View>
void mapLayers(const View& layers, org::kelvo::buffer::Transaction* transaction);

#endif
