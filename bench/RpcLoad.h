#pragma once

#include "BenchCommon.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

// Drives round trips for the request/response contenders: at most inFlight
// outstanding, each timed from its send to its done(); reports on standard
// error "result rate=R p50=US p99=US lost=N".
class RpcLoad {
public:
    RpcLoad(long requests, long inFlight)
        : m_nRequests(requests), m_nInFlight(inFlight), m_sentAt(static_cast<std::size_t>(requests)),
          m_latencies(static_cast<std::size_t>(requests), -1)
    {
    }

    // send(i) starts request i; its reply must reach done(i). A request
    // not done within timeout counts as lost.
    void run(const std::function<void(long)>& send, std::chrono::milliseconds timeout)
    {
        const Clock::time_point start = Clock::now();
        for (long i = 0; i < m_nRequests; ++i) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait_for(lock, timeout, [&] { return m_nOutstanding < m_nInFlight; });
                ++m_nOutstanding;
                m_sentAt[static_cast<std::size_t>(i)] = Clock::now();
            }
            send(i);
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_nDone == m_nRequests; });
        m_seconds = secondsSince(start);
    }
    void done(long i)
    {
        const Clock::time_point now = Clock::now();
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (i < 0 || i >= m_nRequests || m_latencies[static_cast<std::size_t>(i)] >= 0) {
            return;  // not ours, or a second answer
        }
        m_latencies[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::micro>(now - m_sentAt[static_cast<std::size_t>(i)]).count();
        ++m_nDone;
        --m_nOutstanding;
        m_changed.notify_all();
    }
    void report() const
    {
        std::vector<double> done;
        for (const double latency : m_latencies) {
            if (latency >= 0) {
                done.push_back(latency);
            }
        }
        std::sort(done.begin(), done.end());
        const auto at = [&](double share) {
            return done.empty() ? 0.0 : done[std::min(done.size() - 1, static_cast<std::size_t>(share * done.size()))];
        };
        printResult("rate=" + std::to_string(static_cast<double>(done.size()) / m_seconds) +
                    " p50=" + std::to_string(at(0.50)) + " p99=" + std::to_string(at(0.99)) +
                    " lost=" + std::to_string(m_nRequests - static_cast<long>(done.size())));
    }

private:
    long m_nRequests;
    long m_nInFlight;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    long m_nOutstanding = 0;
    long m_nDone = 0;
    std::vector<Clock::time_point> m_sentAt;
    std::vector<double> m_latencies;
    double m_seconds = 0;
};

}  // namespace bench
