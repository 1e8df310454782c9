// The peers of a run as the service has them without metrics: Fetch on
// the process-wide pools, on the host's clock.
#pragma once

#include "internal/entities/peers.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/http/client.h"

namespace testsupport {

inline const entities::Peers& FetchPeers() {
  static const platform::clock::HostClock clock;
  static const entities::Peers peers{platform::http::CurrentTransport(),
                                     platform::http::QueryPool(),
                                     platform::http::DeliveryPool(), clock};
  return peers;
}

}  // namespace testsupport
