// What StartMonitor prints, for the tests that enter the monitor of a
// scripted, simulated or pty-attached receiver: the way in, then the family
// found.
#ifndef QUERN_MONITOR_START_MONITOR_TRANSCRIPTS_H_
#define QUERN_MONITOR_START_MONITOR_TRANSCRIPTS_H_

namespace quern::transcripts {

// From a receiver running its normal firmware, up to the family test.
inline constexpr char kStartFromNormal[] =
    "Starting monitor mode...\n"
    "Preforming dummy read to determine monitor state...\n"
    "Receiver appears to be in normal mode.\n"
    "PPU Version = 1.50\n"
    "Reconfiguring port to slow monitor baud rate: 9600 n-8-1\n"
    "Waiting for monitor to become ready...\n"
    "Reconfiguring port to fast baud rate: 38400 n-8-1\n"
    "Waiting for monitor to become ready...\n"
    "Setting chip selects...\n";

// From a receiver already in its monitor, up to the family test.
inline constexpr char kStartFromMonitor[] =
    "Starting monitor mode...\n"
    "Preforming dummy read to determine monitor state...\n"
    "Receiver appears to be in monitor mode.\n"
    "Reconfiguring port to fast baud rate: 38400 n-8-1\n"
    "Waiting for monitor to become ready...\n"
    "Setting chip selects...\n";

// The end, for each hardware family.
inline constexpr char kFoundSE[] =
    "SE/SSE/SSi H/W target receiver detected.\n"
    "Setting SE/SSE/SSi chip selects...\n"
    "Monitor mode active.\n";
inline constexpr char kFoundCheetah[] =
    "Cheetah/7400 MSi target receiver detected.\n"
    "Setting Cheetah/7400 MSi chip selects...\n"
    "Monitor mode active.\n";

}  // namespace quern::transcripts

#endif  // QUERN_MONITOR_START_MONITOR_TRANSCRIPTS_H_
