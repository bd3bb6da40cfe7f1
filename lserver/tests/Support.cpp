/*
 * Stops a still running LServer on destruction and expects exit status 0, showing its log
 * otherwise.
 */
#include "Support.h"

#include <gtest/gtest.h>

namespace lsrvtest {

LServer::~LServer() {
    if (Running()) {
        EXPECT_EQ(Stop(), 0) << LogText();
    }
}

}  // namespace lsrvtest
