// Runtime services other than variables: the time of day, the monotonic
// counter and system reset; and the runtime services the host cannot offer.
#include "Platform/Host/HostFirmwareInternal.h"

#include <time.h>

#include <cstdlib>

namespace {

// Backs the firmware's clock, monotonic counter and reset with host facilities. GetTime and
// SetTime share an offset from a source clock, real or virtual, so setting the time changes that
// offset and leaves the host's clock alone. The two monotonic calls share one 64-bit counter, and
// ResetSystem ends the process. HostRuntimeInit returns this shared state to its defaults, and
// HostRuntimeInstall puts the functions into the service tables.
constexpr INT16 UnspecifiedTimeZone = 0x07FF;
constexpr UINT8 DaylightBits = 0x03;  // EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT
constexpr INT64 TicksPerSecond = 10000000;

struct RuntimeState {
  // The real-time clock shows the source time plus this offset (100 ns).
  INT64 Offset = 0;
  // Zone and daylight flags are stored and given back, not applied: 12:00 set with zone 60 reads
  // back as 12:00 with zone 60.
  INT16 TimeZone = UnspecifiedTimeZone;
  UINT8 Daylight = 0;
  UINT64 Monotonic = 0;
};

RuntimeState R;

// Time of day in 100 ns units since the Unix epoch, before SetTime's offset.
INT64 SourceTime() {
  // The virtual epoch is in seconds and is scaled; HostClockNow is added as it is, so it has to
  // count 100 ns units.
  if (HostOptions().VirtualClock) return HostOptions().VirtualEpoch * TicksPerSecond + (INT64)HostClockNow();
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (INT64)t.tv_sec * TicksPerSecond + t.tv_nsec / 100;
}

bool LeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

bool ValidTime(const EFI_TIME &t) {
  static const UINT8 days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes days below.
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  UINT8 monthDays = days[t.Month - 1] + (t.Month == 2 && LeapYear(t.Year) ? 1 : 0);
  if (t.Day < 1 || t.Day > monthDays || t.Hour > 23 || t.Minute > 59 || t.Second > 59) return false;
  if (t.Nanosecond > 999999999) return false;
  // The unspecified value, 2047, lies outside -1440..1440, so it cannot be confused with a real
  // offset in minutes.
  if (t.TimeZone != UnspecifiedTimeZone && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  return (t.Daylight & ~DaylightBits) == 0;
}

EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  INT64 ticks = SourceTime() + R.Offset;
  time_t seconds = (time_t)(ticks / TicksPerSecond);
  INT64 fraction = ticks % TicksPerSecond;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 tick gives second 0 and
  // fraction -1, corrected to second -1 and fraction 9999999.
  if (fraction < 0) {
    fraction += TicksPerSecond;
    --seconds;
  }
  tm parts;
  if (gmtime_r(&seconds, &parts) == nullptr) return EFI_DEVICE_ERROR;
  *Time = {};
  Time->Year = (UINT16)(parts.tm_year + 1900);
  Time->Month = (UINT8)(parts.tm_mon + 1);
  Time->Day = (UINT8)parts.tm_mday;
  Time->Hour = (UINT8)parts.tm_hour;
  Time->Minute = (UINT8)parts.tm_min;
  Time->Second = (UINT8)parts.tm_sec;
  Time->Nanosecond = (UINT32)(fraction * 100);
  Time->TimeZone = R.TimeZone;
  Time->Daylight = R.Daylight;
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;  // 50 ppm
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime(EFI_TIME *Time) {
  if (Time == nullptr || !ValidTime(*Time)) return EFI_INVALID_PARAMETER;
  tm parts{};
  parts.tm_year = Time->Year - 1900;
  parts.tm_mon = Time->Month - 1;
  parts.tm_mday = Time->Day;
  parts.tm_hour = Time->Hour;
  parts.tm_min = Time->Minute;
  parts.tm_sec = Time->Second;
  INT64 seconds = (INT64)timegm(&parts);
  // With the source at 1000 s and 1600 s requested, the offset is 600 s, and five seconds later
  // GetTime shows 1605 s. Anything below 100 ns is dropped.
  R.Offset = seconds * TicksPerSecond + Time->Nanosecond / 100 - SourceTime();
  R.TimeZone = Time->TimeZone;
  R.Daylight = Time->Daylight;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *HighCount) {
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  // Steps the high half and clears the low one: 0x1_00000005 becomes 0x2_00000000, above the
  // counts handed out before it until the high half wraps.
  R.Monotonic = ((R.Monotonic >> 32) + 1) << 32;
  *HighCount = (UINT32)(R.Monotonic >> 32);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  HostRequireBootServices("GetNextMonotonicCount");
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = R.Monotonic++;
  return EFI_SUCCESS;
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  static const char *const names[] = {"cold", "warm", "shutdown", "platform-specific"};
  const char *name = ResetType <= EfiResetPlatformSpecific ? names[ResetType] : "unknown";
  std::string text;
  // The reset data may begin with a NUL-terminated UTF-16 string.
  auto *chars = static_cast<const CHAR16 *>(ResetData);
  // DataSize is in bytes, hence the halving; an odd last byte is ignored, and the text ends at the
  // NUL or at the end of the data.
  for (UINTN i = 0; chars != nullptr && i < DataSize / 2 && chars[i] != 0; ++i)
    text.push_back(chars[i] < 0x80 ? (char)chars[i] : '?');
  fflush(stdout);
  fprintf(stderr, "HostFirmware: ResetSystem (%s) with status 0x%lx%s%s; ending the program\n", name,
          (unsigned long)ResetStatus, text.empty() ? "" : ": ", text.c_str());
  HostConsoleRestoreTerminal();
  std::exit(ResetStatus == EFI_SUCCESS ? 0 : 1);
}

}  // namespace

void HostRuntimeInit() { R = RuntimeState{}; }

// GetNextMonotonicCount is a boot service, unlike the others here, which is why both tables are
// needed.
void HostRuntimeInstall(EFI_RUNTIME_SERVICES *Rt, EFI_BOOT_SERVICES *Bs) {
  Rt->GetTime = GetTime;
  Rt->SetTime = SetTime;
  Rt->GetWakeupTime = GetWakeupTime;
  Rt->SetWakeupTime = SetWakeupTime;
  Rt->SetVirtualAddressMap = SetVirtualAddressMap;
  Rt->ConvertPointer = ConvertPointer;
  Rt->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  Rt->ResetSystem = ResetSystem;
  Rt->UpdateCapsule = UpdateCapsule;
  Rt->QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  Bs->GetNextMonotonicCount = GetNextMonotonicCount;
}
