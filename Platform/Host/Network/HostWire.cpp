#include <Platform/Host/Network/HostWire.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

bool HostWire::SendGather(const HostWireSegment *Segments, size_t Count, size_t Length) {
  std::vector<uint8_t> Frame;
  Frame.reserve(Length);
  for (size_t I = 0; I < Count; ++I) {
    if (Segments[I].Length > Length - Frame.size()) return false;
    Frame.insert(Frame.end(), Segments[I].Data, Segments[I].Data + Segments[I].Length);
  }
  return Send(Frame.data(), Frame.size());
}

MemoryWire::MemoryWire(const HostMac &Mac) { StationMac = Mac; }

bool MemoryWire::Send(const uint8_t *Frame, size_t Length) {
  if (!Cable) return false;
  if (DropSent > 0) {
    --DropSent;
    return true;
  }
  Sent.emplace_back(Frame, Frame + Length);
  if (OnSend) OnSend(Sent.back());
  return true;
}

bool MemoryWire::Receive(HostFrame &Frame) {
  while (Cable && !Held && !Incoming.empty()) {
    Frame = std::move(Incoming.front());
    Incoming.pop_front();
    if (DropReceived > 0) {
      --DropReceived;
      continue;
    }
    return true;
  }
  return false;
}

void MemoryWire::Inject(HostFrame Frame) {
  // With the cable out nothing reaches the controller, not even later.
  if (Cable) Incoming.push_back(std::move(Frame));
}

std::vector<HostFrame> MemoryWire::TakeSent() {
  std::vector<HostFrame> Out;
  Out.swap(Sent);
  return Out;
}

std::unique_ptr<TapWire> TapWire::Open(const std::string &Name, std::string *Error) {
  auto Fail = [&](const char *What) -> std::unique_ptr<TapWire> {
    if (Error) *Error = std::string(What) + ": " + std::strerror(errno);
    return nullptr;
  };
  if (Name.empty() || Name.size() >= IFNAMSIZ) {
    errno = EINVAL;
    return Fail("TAP device name");
  }
  int Fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) return Fail("open /dev/net/tun");
  std::unique_ptr<TapWire> Wire(new TapWire());
  Wire->Fd = Fd;

  ifreq Req{};
  std::strncpy(Req.ifr_name, Name.c_str(), IFNAMSIZ - 1);
  Req.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(Fd, TUNSETIFF, &Req) < 0) return Fail("TUNSETIFF");

  // A device this call created is down; bring it up so frames flow. The
  // Linux side's MAC is read so the station can take a different one.
  int Sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  HostMac LinuxMac{};
  bool HaveLinuxMac = false;
  Wire->Name.assign(Req.ifr_name, strnlen(Req.ifr_name, IFNAMSIZ));
  if (Sock >= 0) {
    ifreq Flags{};
    std::memcpy(Flags.ifr_name, Req.ifr_name, IFNAMSIZ);
    if (ioctl(Sock, SIOCGIFFLAGS, &Flags) == 0 && !(Flags.ifr_flags & IFF_UP)) {
      Flags.ifr_flags |= IFF_UP;
      (void)ioctl(Sock, SIOCSIFFLAGS, &Flags);
    }
    ifreq Hw{};
    std::memcpy(Hw.ifr_name, Req.ifr_name, IFNAMSIZ);
    if (ioctl(Sock, SIOCGIFHWADDR, &Hw) == 0) {
      std::memcpy(LinuxMac.data(), Hw.ifr_hwaddr.sa_data, 6);
      HaveLinuxMac = true;
    }
    Wire->Sock = Sock;
  }
  std::random_device Rd;
  const uint8_t Pattern[6] = {0x00, 0x5a, 0xc3, 0x3c, 0xa5, 0x96};
  do {
    for (size_t I = 0; I < 6; I++) {
      Wire->StationMac[I] = HaveLinuxMac ? static_cast<uint8_t>(LinuxMac[I] ^ Pattern[I]) : static_cast<uint8_t>(Rd());
    }
    // Locally administered unicast.
    Wire->StationMac[0] = static_cast<uint8_t>((Wire->StationMac[0] & 0xfc) | 0x02);
    HaveLinuxMac = false;
  } while (Wire->StationMac == LinuxMac);
  return Wire;
}

TapWire::~TapWire() {
  if (Fd >= 0) close(Fd);
  if (Sock >= 0) close(Sock);
}

bool TapWire::MediaPresent() const {
  ifreq Flags{};
  std::memcpy(Flags.ifr_name, Name.c_str(), Name.size());
  // Without the flags there is nothing to say the cable is out.
  return Sock < 0 || ioctl(Sock, SIOCGIFFLAGS, &Flags) != 0 || (Flags.ifr_flags & IFF_UP) != 0;
}

bool TapWire::Send(const uint8_t *Frame, size_t Length) {
  ssize_t N = write(Fd, Frame, Length);
  return N == static_cast<ssize_t>(Length);
}

bool TapWire::SendGather(const HostWireSegment *Segments, size_t Count, size_t Length) {
  // The device takes the frame from its pieces in one write, as it takes
  // a whole one.
  constexpr size_t MaxParts = 16;
  if (Count > MaxParts) return HostWire::SendGather(Segments, Count, Length);
  iovec Parts[MaxParts];
  for (size_t I = 0; I < Count; ++I) Parts[I] = {const_cast<uint8_t *>(Segments[I].Data), Segments[I].Length};
  ssize_t N = writev(Fd, Parts, static_cast<int>(Count));
  return N == static_cast<ssize_t>(Length);
}

bool TapWire::Receive(HostFrame &Frame) {
  // The frame is read into the caller's storage, sized for the longest
  // Ethernet frame with a VLAN tag; a longer one (the device's MTU raised)
  // runs on into the overflow area and is joined up, so that it arrives
  // whole and is judged by its true length.
  constexpr size_t Room = 1522;
  if (Overflow.empty()) Overflow.resize(65536 - Room);
  Frame.resize(Room);
  iovec Parts[2] = {{Frame.data(), Room}, {Overflow.data(), Overflow.size()}};
  ssize_t N = readv(Fd, Parts, 2);
  if (N <= 0) {
    Frame.clear();
    return false;
  }
  size_t Length = static_cast<size_t>(N);
  Frame.resize(Length);
  if (Length > Room) std::memcpy(Frame.data() + Room, Overflow.data(), Length - Room);
  return true;
}
