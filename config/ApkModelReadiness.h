// Whether the two outside pieces the cloud APK-model check needs are ready: the process-wide
// binding of the APK feature library (its ready flag, core/FeatureLibBinding.h) and the optional
// model-information entries of the cloud-query library's entry table, which the engine owning
// that binding publishes here (until it does, "not ready"). Lock-free; any thread.
#pragma once

namespace pellan3 {

// An answer source: true when the piece is ready. Must be safe to call from any thread.
using ReadinessProbe = bool (*)();

// The process-wide feature binding is ready.
bool FeatureLibraryInitialised();

// The four optional model-information entries of the cloud-query entry table are bound; false
// while no probe is published.
bool CloudQueryHasVyxEntries();

// Publishes the probe (null withdraws it, which then answers false again).
void SetCloudQueryVyxProbe(ReadinessProbe probe);

}  // namespace pellan3
