// The operations' durations land in the bucket whose bound is the first
// not below them: a histogram's bucket counts what is at most its bound.
#include <gtest/gtest.h>

#include "LibMisc/ServiceCounters.h"

namespace {

using namespace kiv_proxy;
using std::chrono::milliseconds;

TEST(OperationDurations, EachGoesToTheFirstBucketWhoseBoundItKeepsWithin)
{
    const struct {
        milliseconds took;
        size_t bucket;
    } cases[] = {
        {milliseconds(0), 0},       {milliseconds(-5), 0},      {milliseconds(500), 0},
        {milliseconds(501), 1},     {milliseconds(1000), 1},    {milliseconds(299999), 9},
        {milliseconds(300000), 9},  {milliseconds(300001), 10}, {milliseconds(86400000), 10},
    };
    for (const auto& c : cases) {
        const OperationDurations before = operationDurations();
        observeOperation(c.took);
        const OperationDurations after = operationDurations();
        for (size_t i = 0; i < kOperationBuckets; ++i)
            EXPECT_EQ(after.counts[i] - before.counts[i], i == c.bucket ? 1u : 0u) << c.took.count() << " ms, bucket " << i;
        EXPECT_EQ(after.sumMs - before.sumMs, static_cast<uint64_t>(std::max<int64_t>(c.took.count(), 0)));
    }
}

} // namespace
