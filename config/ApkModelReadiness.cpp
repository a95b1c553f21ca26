/*
 * Answers both readiness questions by asking the process-wide objects on each call and caching
 * nothing.
 */
#include "config/ApkModelReadiness.h"

#include "core/CloudQueryApi.h"
#include "core/FeatureLibBinding.h"

namespace pellan3 {

bool FeatureLibraryInitialised() { return FeatureLibBinding::Instance().Ready(); }
bool CloudQueryHasModelEntries() { return GetCloudQueryApi().HasModelEntries(); }

}  // namespace pellan3
