// The peers of a run as the service has them without metrics: Fetch on
// the process-wide pools.
#pragma once

#include "internal/entities/peers.h"
#include "internal/platform/http/client.h"

namespace testsupport {

inline const entities::Peers& FetchPeers() {
  static const entities::Peers peers{platform::http::CurrentTransport(),
                                     platform::http::QueryPool(),
                                     platform::http::DeliveryPool()};
  return peers;
}

}  // namespace testsupport
