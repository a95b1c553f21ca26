// Whether the two outside pieces the cloud APK-model check needs are ready: the process-wide
// binding of the APK feature library (its initialised flag) and the optional model-information
// entries of the cloud-query library's entry table. The engines that own those bindings publish
// their answers here; until they do, both answer "not ready". Lock-free; any thread.
#pragma once

namespace pellan3 {

// An answer source: true when the piece is ready. Must be safe to call from any thread.
using ReadinessProbe = bool (*)();

// The feature library's initialised flag is 1 (its feature-initialise entry succeeded); false
// while no probe is published.
bool FeatureLibraryInitialised();

// The four optional model-information entries of the cloud-query entry table are bound; false
// while no probe is published.
bool CloudQueryHasVyxEntries();

// Publishes the probes (null withdraws one, which then answers false again).
void SetFeatureLibraryProbe(ReadinessProbe probe);
void SetCloudQueryVyxProbe(ReadinessProbe probe);

}  // namespace pellan3
