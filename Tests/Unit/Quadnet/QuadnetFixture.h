// A running simulated firmware per test with the pool counted, a way to make
// pool allocations fail, and address helpers for the IPv4 driver's tests.
#pragma once

#include <Library/UefiBootServicesTableLib.h>
#include <Platform/Host/HostFirmware.h>
#include <Tests/Unit/Common/PoolCheckedTest.h>

#include <gtest/gtest.h>

#include <cstdint>

// Host-order address from dotted parts.
constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return (A << 24) | (B << 16) | (C << 8) | D; }

// The pool-checked firmware of every driver test.
class QuadnetTest : public PoolCheckedTest {};
