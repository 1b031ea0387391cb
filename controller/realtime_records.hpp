#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace ArvennLink {

static_assert(std::endian::native == std::endian::little, "real-time records are used in place");

// The records of the real-time channel, byte for byte as they travel; little-endian, floats in
// single precision, no gaps.
#pragma pack(push, 1)

// The controller's real-time output record (reply 6011).
struct _RT_OUTPUT_SAMPLE {
    std::uint8_t reserved0[8];
    float actual_joint_position[6];     // degrees
    std::uint8_t reserved1[24];
    float actual_joint_velocity[6];     // degrees per second
    std::uint8_t reserved2[264];
    float target_joint_position[6];     // the controller's target, degrees
    std::uint8_t reserved3[711];
    std::uint8_t robot_state;
    std::uint16_t control_mode;         // 0 while the servos are off
    std::uint8_t reserved4[256];
};

// The latest real-time alarm (reply 6205).
struct _RT_ALARM {
    std::uint8_t reserved0[2];
    std::uint32_t index;                // the alarm's number
    std::uint8_t reserved1[768];
};

// Configuration of the stream that the controller receives (command 6901).
struct _REALTIME_MONITORING_INPUT_CONFIG {
    char version[32];                   // zero-padded, not necessarily terminated
    float period;                       // seconds
    std::int32_t loss_count;
    std::uint8_t reserved[40];
};

// Configuration of the stream that the controller sends (command 6902).
struct _REALTIME_MONITORING_OUTPUT_CONFIG {
    char version[32];
    float period;                       // seconds
    std::uint8_t reserved[40];
};

// Servo set-point (command 6701).
struct _MOVE_SERVOJ {
    float position[6];                  // degrees
    float velocity[6];                  // degrees per second
    float acceleration[6];              // degrees per second squared
    float time;                         // seconds
};

// Joint speed set-point (command 6703).
struct _MOVE_SPEEDJ {
    float velocity[6];                  // degrees per second
    float acceleration[6];              // degrees per second squared
    float time;                         // seconds
};

#pragma pack(pop)

static_assert(sizeof(_RT_OUTPUT_SAMPLE) == 1338);
static_assert(offsetof(_RT_OUTPUT_SAMPLE, actual_joint_position) == 8);
static_assert(offsetof(_RT_OUTPUT_SAMPLE, actual_joint_velocity) == 56);
static_assert(offsetof(_RT_OUTPUT_SAMPLE, target_joint_position) == 344);
static_assert(offsetof(_RT_OUTPUT_SAMPLE, robot_state) == 1079);
static_assert(offsetof(_RT_OUTPUT_SAMPLE, control_mode) == 1080);
static_assert(sizeof(_RT_ALARM) == 774);
static_assert(offsetof(_RT_ALARM, index) == 2);
static_assert(sizeof(_REALTIME_MONITORING_INPUT_CONFIG) == 80);
static_assert(offsetof(_REALTIME_MONITORING_INPUT_CONFIG, loss_count) == 36);
static_assert(sizeof(_REALTIME_MONITORING_OUTPUT_CONFIG) == 76);
static_assert(sizeof(_MOVE_SERVOJ) == 76);
static_assert(sizeof(_MOVE_SPEEDJ) == 52);

} // namespace ArvennLink
