// Named values of PE header fields that reports and the loader test.
#pragma once

#include <cstdint>

namespace tarnwick {

// File header Machine values.
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineArm = 0x01C0;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;

// File header Characteristics bits.
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileLineNumsStripped = 0x0004;
constexpr uint16_t kFileLocalSymsStripped = 0x0008;
constexpr uint16_t kFileDebugStripped = 0x0200;
constexpr uint16_t kFileSystem = 0x1000;
constexpr uint16_t kFileDll = 0x2000;

// Optional header Subsystem values.
constexpr uint16_t kSubsystemNative = 1;
constexpr uint16_t kSubsystemWindowsGui = 2;
constexpr uint16_t kSubsystemWindowsCui = 3;
constexpr uint16_t kSubsystemPosixCui = 7;
constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;
constexpr uint16_t kSubsystemEfiRom = 13;

// Optional header DllCharacteristics bits.
constexpr uint16_t kDllHighEntropyVa = 0x0020;
constexpr uint16_t kDllDynamicBase = 0x0040;
constexpr uint16_t kDllForceIntegrity = 0x0080;
constexpr uint16_t kDllNxCompat = 0x0100;
constexpr uint16_t kDllNoSeh = 0x0400;
constexpr uint16_t kDllAppContainer = 0x1000;
constexpr uint16_t kDllWdmDriver = 0x2000;
constexpr uint16_t kDllGuardCf = 0x4000;
constexpr uint16_t kDllTerminalServerAware = 0x8000;

}  // namespace tarnwick
