// OstrelSave.cpp: the saved-state text writer.
#include "Ostrel/OstrelSave.h"

const char* const OstrelSave::MetaSaveOverride = "_metasave_override";
const char* const OstrelSave::BLOCK_NAME = "Ostrel Parcel";
