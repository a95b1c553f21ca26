// Whether the two outside pieces the cloud APK-model check needs are ready: the process-wide
// binding of the APK feature library (its ready flag, core/FeatureLibBinding.h) and the four
// model entries of the cloud scan library's process-wide table (core/CloudQueryApi.h), bound
// while a cloud APK wrapper holds it. Lock-free; any thread.
#pragma once

namespace pellan3 {

// The process-wide feature binding is ready.
bool FeatureLibraryInitialised();

// The cloud scan library's table is bound with its four model entries.
bool CloudQueryHasModelEntries();

}  // namespace pellan3
