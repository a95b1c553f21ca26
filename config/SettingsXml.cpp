// Reading settings out of the base library's XML document object.
#include "config/SettingsXml.h"
