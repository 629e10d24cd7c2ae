// tftp-quirks: a TFTP server (read requests, 512-byte blocks, one transfer
// at a time) with the quirks real servers show that dnsmasq does not: files
// below notsize/ are sent as if no option had been asked for (a server
// without option support), files below small/ get a tsize of a third of
// their real size. It creates READY-FILE once it listens.
//   tftp-quirks ADDRESS ROOT READY-FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string Root;
in_addr Address{};

int Socket(uint16_t Port) {
  int Fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr = Address;
  A.sin_port = htons(Port);
  if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof(A)) != 0) {
    std::perror("tftp-quirks: bind");
    std::_Exit(2);
  }
  timeval Timeout{2, 0};
  if (Port == 0) setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
  return Fd;
}

void Send(int Fd, const sockaddr_in &Peer, const std::vector<uint8_t> &P) {
  sendto(Fd, P.data(), P.size(), 0, reinterpret_cast<const sockaddr *>(&Peer), sizeof(Peer));
}

std::vector<uint8_t> Packet(uint16_t Op, uint16_t Number) {
  return {static_cast<uint8_t>(Op >> 8), static_cast<uint8_t>(Op), static_cast<uint8_t>(Number >> 8),
          static_cast<uint8_t>(Number)};
}

// The next answer from the peer as opcode and number; false on time-out.
bool Answer(int Fd, uint16_t *Op, uint16_t *Number) {
  uint8_t B[1024];
  ssize_t N = recv(Fd, B, sizeof(B), 0);
  if (N < 4) return false;
  *Op = static_cast<uint16_t>(B[0] << 8 | B[1]);
  *Number = static_cast<uint16_t>(B[2] << 8 | B[3]);
  return true;
}

void Serve(const sockaddr_in &Peer, std::string Name, bool AsksSize) {
  for (char &C : Name)
    if (C == '\\') C = '/';
  while (!Name.empty() && Name[0] == '/') Name.erase(0, 1);
  int Fd = Socket(0);
  std::ifstream In(Root + "/" + Name, std::ios::binary);
  if (!In || Name.find("..") != std::string::npos) {
    std::vector<uint8_t> E = Packet(5, 1);
    for (char C : std::string("File not found")) E.push_back(static_cast<uint8_t>(C));
    E.push_back(0);
    Send(Fd, Peer, E);
    close(Fd);
    return;
  }
  std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)), {});
  uint16_t Op = 0, Number = 0;
  if (AsksSize && Name.rfind("notsize/", 0) != 0) {
    size_t Size = Name.rfind("small/", 0) == 0 ? Data.size() / 3 : Data.size();
    std::vector<uint8_t> Oack = {0, 6, 't', 's', 'i', 'z', 'e', 0};
    for (char C : std::to_string(Size)) Oack.push_back(static_cast<uint8_t>(C));
    Oack.push_back(0);
    Send(Fd, Peer, Oack);
    // The size query ends with the client's error; a read goes on with ACK 0.
    if (!Answer(Fd, &Op, &Number) || Op != 4) {
      close(Fd);
      return;
    }
  }
  for (size_t Block = 1;; ++Block) {
    size_t Offset = std::min(Data.size(), (Block - 1) * 512);
    size_t Length = std::min<size_t>(512, Data.size() - Offset);
    std::vector<uint8_t> P = Packet(3, static_cast<uint16_t>(Block));
    P.insert(P.end(), Data.begin() + static_cast<long>(Offset), Data.begin() + static_cast<long>(Offset + Length));
    bool Acked = false;
    for (int Try = 0; Try < 5 && !Acked; ++Try) {
      Send(Fd, Peer, P);
      while (Answer(Fd, &Op, &Number)) {
        if (Op == 5) {
          close(Fd);
          return;
        }
        if (Op == 4 && Number == static_cast<uint16_t>(Block)) {
          Acked = true;
          break;
        }
      }
    }
    if (!Acked || Length < 512) break;
  }
  close(Fd);
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 4 || inet_pton(AF_INET, Argv[1], &Address) != 1) {
    std::fprintf(stderr, "usage: tftp-quirks ADDRESS ROOT READY-FILE\n");
    return 2;
  }
  Root = Argv[2];
  int Listen = Socket(69);
  std::ofstream(Argv[3]).put('\n');
  for (;;) {
    uint8_t B[2048];
    sockaddr_in Peer{};
    socklen_t PeerLength = sizeof(Peer);
    ssize_t N = recvfrom(Listen, B, sizeof(B) - 1, 0, reinterpret_cast<sockaddr *>(&Peer), &PeerLength);
    if (N < 4 || B[0] != 0 || B[1] != 1) continue;
    B[N] = 0;
    // Name, mode, then option names and values, each terminated.
    std::vector<std::string> Fields;
    for (ssize_t At = 2; At < N;) {
      std::string Field(reinterpret_cast<char *>(B + At));
      At += static_cast<ssize_t>(Field.size()) + 1;
      Fields.push_back(Field);
    }
    bool AsksSize = false;
    for (size_t I = 2; I + 1 < Fields.size(); I += 2)
      if (strcasecmp(Fields[I].c_str(), "tsize") == 0) AsksSize = true;
    if (!Fields.empty()) Serve(Peer, Fields[0], AsksSize);
  }
}
