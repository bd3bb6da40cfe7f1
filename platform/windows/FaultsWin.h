// The test seam's one Windows-only addition.
//
// Under Wine the machine's own host name resolves to its network address,
// not to loopback, and the tests must only ever talk to loopback. A pinned
// address replaces every resolved one whenever no SubstituteHostAddress
// rule is set, and plat::faults::Reset() leaves it in place, so no test can
// reach the network address by resetting its rules halfway. Only the test
// variant (TARNPLAT_FAULTS) has it.
#ifndef PLATFORM_WINDOWS_FAULTSWIN_H
#define PLATFORM_WINDOWS_FAULTSWIN_H

#include <cstdint>

namespace plat {
namespace faults {

// addrNetworkOrder 0 removes the pin.
void PinHostAddress(std::uint32_t addrNetworkOrder);

}  // namespace faults
}  // namespace plat

#endif
