#pragma once

#include <cstdint>

namespace ArvennLink {

// Payload records of the command channel, sent as they stand: little-endian, no gaps. Names
// go into 32-byte fields, zero-filled, without a terminating zero when 32 characters long.
#pragma pack(push, 1)

// The version-query reply (code 209): nine zero-filled texts of 32 bytes. The second holds
// two letters and the protocol number, the ninth the flange-board version.
struct _SYSTEM_VERSION {
    char text[9][32];
};

struct _GPIO_SETOUTPUT {       // command 1603
    std::uint8_t location;     // 0 control box, 1 tool flange
    std::uint8_t kind;         // 1: an output value
    std::uint8_t signal;       // 0 digital, 1 analog
    std::uint8_t index;        // channel
    float value;               // a digital value is 0.0 or 1.0
};

struct _GPIO_SETANALOGTYPE {   // command 1604
    std::uint8_t direction;    // 0 input, 1 output
    std::uint8_t channel;
    std::uint8_t mode;         // 0 current, 1 voltage
};

struct _MODBUS_REGISTER {      // command 1608
    char name[32];
    std::uint16_t value;
};

struct _SYMBOL_PARAM {         // safe-configuration command 1720
    char name[32];
};

struct _CONFIG_PAYLOAD_EX {    // safe-configuration command 1740
    float weight;
    float cog[3];
    std::uint8_t cogReference;
    std::uint8_t reserved1;
    std::uint8_t addUp;
    std::uint8_t reserved2;
    float startTime;
    float transitionTime;
    std::uint8_t reserved3[32];
};

struct _SERVO_OFF {            // command 1163
    std::uint8_t stopType;
};

#pragma pack(pop)

static_assert(sizeof(_SYSTEM_VERSION) == 288);
static_assert(sizeof(_GPIO_SETOUTPUT) == 8);
static_assert(sizeof(_GPIO_SETANALOGTYPE) == 3);
static_assert(sizeof(_MODBUS_REGISTER) == 34);
static_assert(sizeof(_SYMBOL_PARAM) == 32);
static_assert(sizeof(_CONFIG_PAYLOAD_EX) == 60);
static_assert(sizeof(_SERVO_OFF) == 1);

} // namespace ArvennLink
