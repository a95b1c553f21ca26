// The server host names this build resolves when neither the settings file ("//dsconfig/hosts/h")
// nor the cloud server URL table names any. They are this build's own endpoints, under the
// reserved ".example" domain, so a development or test build never reaches a real server; a
// build for an installation replaces them here. Constants: safe from any thread.
#pragma once

namespace pellan3 {

inline constexpr const char16_t* kBuiltInServerHosts[] = {
    u"cloud1.pellan3.example", u"cloud2.pellan3.example", u"query.pellan3.example",
    u"update.pellan3.example", u"report.pellan3.example",
};
inline constexpr unsigned kBuiltInServerHostCount = sizeof(kBuiltInServerHosts) / sizeof(kBuiltInServerHosts[0]);
static_assert(kBuiltInServerHostCount == 5);

}  // namespace pellan3
