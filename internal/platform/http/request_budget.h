// How many transfers one HTTP/2 connection to an origin carries before it is
// retired, where libcurl cannot be trusted with a server that ends a busy
// connection (LibcurlFaults::mishandles_ended_busy_connection): the server
// then never has to.
//
// A server that ends its connections after a number of requests (nginx's
// keepalive_requests) sends a GOAWAY with the request that reaches it, and
// closes once the requests below it are answered. libcurl 7.88 then sent
// some of the connection's requests again after the server had processed
// them (also when no stream lay above the GOAWAY's last stream id), and
// failed others as "partial". A connection that never reaches the
// server's limit meets none of that. Limits below kLeastLimit are left
// alone.
//
// An origin's transfers take turns among generations of connections
// (kGenerations), which libcurl keeps apart (Multi sets each its own TLS
// options). The transfers of the current generation share its one
// connection, up to its share. A generation opened in its turn (when
// another of the origin may be in libcurl's cache) is opened by one
// transfer, its probe; libcurl opens a connection for every transfer that
// finds none of its generation ready, so the others are held back until
// the probe's connection is ready (Opened), and no more than a share of
// them. When the current connection has carried three
// quarters of its share, the next transfer is the probe of the first idle
// generation, which so opens ahead of time; the current one takes the
// rest of its share first.
// A generation that will take no more transfers is retired as soon as its
// last one is over (TakeRetirements). A transfer is held back only when
// its generation has no connection ready yet.
//
// A generation's connection is fresh when the generation opens (the first,
// when libcurl opens the origin's first connection for all its transfers):
// the budget counts the transfers answered on it. When the server ends a
// fresh connection while transfers are in flight, the answers counted on it
// are what the server allowed, less any answers libcurl lost: the limit, L,
// is the largest such count, and from then on a connection carries at most
// L - 1 transfers. Two such ends in a row that agree within a quarter lower
// it (the server's limit went down; a connection that reaches it no longer
// happens otherwise). Once a limit is known, a generation whose
// connection ended in any other way than its retiring (the server ended
// it, or closed it while idle) is spent: the next transfer opens a fresh
// one. Until then libcurl goes on as it would.
//
// A generation whose transfers are not all over is skipped when its turn
// comes again (a slow or hung path holds it). Only when every other
// generation is so held does the current one go on past its share, as
// libcurl would without a budget, until one is over.
//
// Pure bookkeeping for one origin on one loop; the caller (Multi) tells
// libcurl the generations apart, holds transfers back and retires the
// connections. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>

namespace platform::http {

class RequestBudget {
 public:
  // Sixteen: a burst of transfers fills a generation after another, so
  // that only a burst larger than their shares together goes past a share
  // (64 transfers in flight to an origin on a loop need four generations
  // at a limit of 17), and a slow transfer holds one of many. Each keeps
  // a TLS session of its own, so the first idle one takes the next turn:
  // mostly the same two take turns, and their sessions stay in libcurl's
  // cache (8 a multi) to resume.
  static constexpr int kGenerations = 16;
  // A server that ends a connection after fewer answers than this teaches
  // nothing, and its connections go as libcurl likes: they end too often
  // to count them reliably (libcurl's own losses are most of a count),
  // and a generation a handful of transfers would open one connection
  // after another.
  static constexpr std::size_t kLeastLimit = 8;

  // The transfers a connection carries; 0 while no limit is known (one
  // generation serves every transfer then).
  std::size_t budget() const { return limit_ == 0 ? 0 : limit_ - 1; }

  struct Start {
    int generation = 0;  // of the transfer's connection
    // The probe of its generation: Opened is told when its connection is
    // ready, or when it is over.
    bool probe = false;
    // To be held back until its generation is Opened.
    bool held = false;
  };
  // A transfer starts.
  Start Started();
  // The probe of `generation` found its connection ready, or is over.
  void Opened(int generation);
  // A transfer of `generation` is over, answered or not.
  void Done(int generation, bool answered);
  // The generations (a bit each) whose connections are to be retired now:
  // they take no more transfers and theirs are over. Each is told once.
  unsigned TakeRetirements();
  // A connection of `generation` ended, other than by its retiring: by
  // the server while the generation had transfers in flight (`busy`), or
  // otherwise. Call it once the answers that came in with the end are
  // counted (Done).
  void ConnectionEnded(int generation, bool busy);
  // Every connection of the origin is closed and no transfer is in flight.
  void ConnectionsClosed();

  RequestBudget() { ConnectionsClosed(); }

  std::size_t InFlight(int generation) const { return Of(generation).in_flight; }
  int current() const { return current_; }

 private:
  struct Generation {
    std::size_t started = 0;
    std::size_t answered = 0;  // on its fresh connection
    std::size_t in_flight = 0;  // held back ones too
    bool opening = false;   // its probe is out
    bool opened = false;    // its connection is ready
    bool fresh = true;
    bool spent = false;     // its connection ended: it takes no more
    bool retiring = false;  // it takes no more; retired once idle
  };
  const Generation& Of(int generation) const;
  Generation& Of(int generation);
  void Begin(Start& start, int generation);
  bool HasRoom(int generation) const;
  void Retiring(int generation);
  void Learn(std::size_t answered);

  std::size_t limit_ = 0;
  std::size_t candidate_ = 0;  // the count of the last busy end, not yet confirmed
  int current_ = 0;
  // The generation the current one takes over from, which carries the
  // rest of its share first; -1: none.
  int previous_ = -1;
  unsigned retire_ = 0;  // see TakeRetirements
  std::array<Generation, kGenerations> generations_{};
};

}  // namespace platform::http
