// Wires beneath the simulated network controllers: a frame pipe with a MAC
// address and a media state. The in-memory wire serves unit tests (inject,
// inspect, drop, hold and pull the cable); the TAP wire carries frames to
// and from a Linux TAP device for tests against real peers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using HostMac = std::array<uint8_t, 6>;
using HostFrame = std::vector<uint8_t>;

// One piece of a frame handed to the wire in place.
struct HostWireSegment {
  const uint8_t *Data;
  size_t Length;
};

class HostWire {
 public:
  virtual ~HostWire() = default;
  // Puts one whole Ethernet frame (header included) on the wire; false when
  // the frame could not leave (no medium, device error).
  virtual bool Send(const uint8_t *Frame, size_t Length) = 0;
  // Puts the frame made of Count segments, Length bytes in all, on the
  // wire, as a NIC with scatter-gather DMA reads a frame from its pieces;
  // the segments are read before this returns. A wire without a gather
  // path of its own gets the frame joined up and handed to Send.
  virtual bool SendGather(const HostWireSegment *Segments, size_t Count, size_t Length);
  // Takes the next received frame without waiting; false when none. A wire
  // may fill Frame's storage or move its own frame in.
  virtual bool Receive(HostFrame &Frame) = 0;
  virtual bool MediaPresent() const = 0;
  // A descriptor that becomes readable when a frame waits, or -1.
  virtual int Descriptor() const { return -1; }
  const HostMac &Mac() const { return StationMac; }

 protected:
  HostMac StationMac{};
};

class MemoryWire : public HostWire {
 public:
  explicit MemoryWire(const HostMac &Mac);

  bool Send(const uint8_t *Frame, size_t Length) override;
  bool Receive(HostFrame &Frame) override;
  bool MediaPresent() const override { return Cable; }

  // A frame from the far side; the controller sees it at its next poll.
  void Inject(HostFrame Frame);
  // Frames the controller sent, oldest first; taking them empties the log.
  std::vector<HostFrame> TakeSent();
  size_t SentCount() const { return Sent.size(); }
  // Drops the next Count frames in that direction as a lossy link would.
  void DropNextSent(unsigned Count) { DropSent += Count; }
  void DropNextReceived(unsigned Count) { DropReceived += Count; }
  // While held, injected frames wait on the wire (a delay of any length).
  void HoldReceive(bool Hold) { Held = Hold; }
  // Pulling the cable: nothing is sent or received while it is out.
  void SetCable(bool Present) { Cable = Present; }
  // Called with each frame the controller sends (after drops), so a test
  // peer can answer by injecting.
  std::function<void(const HostFrame &)> OnSend;

 private:
  std::deque<HostFrame> Incoming;
  std::vector<HostFrame> Sent;
  unsigned DropSent = 0;
  unsigned DropReceived = 0;
  bool Held = false;
  bool Cable = true;
};

class TapWire : public HostWire {
 public:
  // Attaches to the TAP device Name, creating it (and setting it up) when it
  // does not exist. The station MAC is derived from the Linux side's, and
  // distinct from it, so that a station keeps its MAC (and the variables
  // named after it) across runs on the same device.
  static std::unique_ptr<TapWire> Open(const std::string &Name, std::string *Error);
  ~TapWire() override;

  bool Send(const uint8_t *Frame, size_t Length) override;
  bool SendGather(const HostWireSegment *Segments, size_t Count, size_t Length) override;
  bool Receive(HostFrame &Frame) override;
  // The Linux side of the device is up: taking it down is pulling the cable.
  bool MediaPresent() const override;
  int Descriptor() const override { return Fd; }

 private:
  TapWire() = default;
  int Fd = -1;
  int Sock = -1;  // for the Linux side's flags
  std::string Name;
  // Where the part of an over-long frame beyond any Ethernet frame lands.
  std::vector<uint8_t> Overflow;
};
