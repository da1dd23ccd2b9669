// The ".X" firmware image: file layout, in-memory image, reader and writer,
// and the block checksum word.
//
// File layout (every number unsigned and big-endian; no trailer):
//   offset 0   18-byte header: 0x82, magic 0x04, 0x38, 14 bytes of header
//              text (zero-filled), production flag
//   offset 18  processor record, five 16-bit fields: Length (7),
//              DataBusWidth, DataWidthBase, TransferAddressLS, TransferAddressMS
//   offset 28  data records to the end of the file, each an 8-byte header of
//              four 16-bit fields: Length (DataBytes + 5), DataBytes,
//              LoadAddressLS, LoadAddressMS; then DataBytes bytes of data.
// 32-bit addresses are stored low half first, each half big-endian:
// 0x00123456 is stored as 34 56 00 12.
//
// Block checksum word, for a block of n >= 12 bytes: the sum modulo 2^32 of
// the w = (n - 12) / 4 leading big-endian 32-bit words, stored big-endian at
// offsets n - 12 to n - 9. The last 8 bytes are neither summed nor changed.
#ifndef QUERN_DOTX_DOTX_H_
#define QUERN_DOTX_DOTX_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace quern {

inline constexpr size_t kDotXHeaderSize = 18;
inline constexpr size_t kProcessorRecordSize = 10;
inline constexpr size_t kDataRecordHeaderSize = 8;
inline constexpr uint8_t kDotXMagic = 0x04;
// Images are always cut into records of this many bytes, the same size as one
// memory-access exchange with the monitor.
inline constexpr size_t kDotXRecordSize = 244;
// The most data one written record holds: its Length field (DataBytes + 5) is
// 16 bits. A file may hold records of up to 65535 bytes, which read well.
inline constexpr size_t kDotXMaxRecordBytes = 0xFFFF - 5;
// A block's checksum word sits this many bytes before the block's end; a block
// shorter than this has none.
inline constexpr size_t kChecksumWordFromEnd = 12;
// Programming puts a halt pattern over the first bytes at address 0 and writes
// the image's own bytes there last: every record that programming writes at
// address 0 must hold at least this many bytes.
inline constexpr size_t kAddressZeroBytes = 8;

// One record of a file, or one piece of a block. Records cut from a block
// refer to the block's bytes and copy nothing: the block must outlive them.
struct DataRecord {
  uint32_t Addr = 0;
  std::span<const uint8_t> Bytes;

  // Writes the 8-byte record header with one write, then the bytes with a
  // second write. Returns the first error. A record of more than
  // kDotXMaxRecordBytes is refused before anything is written.
  Status Write(ByteWriter& file) const;
};

// A contiguous range of target memory with its contents.
// Invariant: EndAddr == StartAddr + Bytes.size() - 1 (mod 2^32), so a block
// without bytes has EndAddr == StartAddr - 1.
struct Block {
  uint32_t StartAddr = 0;
  uint32_t EndAddr = 0;  // inclusive
  std::vector<uint8_t> Bytes;

  // EndAddr - StartAddr + 1 in unsigned 32-bit arithmetic.
  uint32_t Len() const { return EndAddr - StartAddr + 1; }
  // True when Len() is at least 12.
  bool Checksummable() const { return Len() >= 12; }
  // The checksum word, or "block too small for checksum".
  Result<uint32_t> CalculateChecksum() const;
  // Stores the checksum word in place; "block too small for checksum" when
  // the block is not Checksummable() (then nothing changes).
  Status UpdateChecksum();
  // The checksum word the block holds (big-endian, kChecksumWordFromEnd bytes
  // before its end), or "block too small for checksum".
  Result<uint32_t> StoredChecksum() const;
  // Cuts the bytes into records of at most blockSize bytes. A blockSize of 0
  // or above kDotXMaxRecordBytes is refused ("record size 70000 out of range
  // 1 to 65530"): no record could be written with it.
  Result<std::vector<DataRecord>> ToRecords(size_t blockSize) const;
  // Updates the checksum word when Checksummable(), then writes the records
  // cut at 244 bytes. Returns the first error.
  Status Write(ByteWriter& file);
};

// One firmware image; owns its blocks.
struct DotXFile {
  uint8_t ProductionFlag = 0;
  std::string HeaderText;  // bytes; the file holds at most the first 14
  uint32_t TransferAddress = 0;
  uint16_t DataBusWidth = 16;
  uint16_t DataWidthBase = 8;
  std::vector<Block> Blocks;  // file order on reading, order of addition otherwise

  // Appends a block at addr holding the bytes (taken over, not copied).
  void AddBlock(uint32_t addr, std::vector<uint8_t> bytes);
  // Sum of the byte counts of all blocks.
  uint64_t TotalBytes() const;
  // Writes header, processor record and every block (which updates their
  // checksum words in this image). Returns the first failed write's error;
  // the file then holds the image up to that point. A block without bytes
  // gives no record.
  Status WriteDotX(ByteWriter& file);
  // The same, except that a block without bytes is written as a record
  // without data at its StartAddr, so that reading the file gives back the
  // image's blocks: an image read by ReadDotX, or one whose blocks neither
  // touch nor overlap in order, comes back block for block. (Without that
  // record two blocks that an empty one kept apart would merge on reading,
  // with checksum words made for two.)
  Status WriteDotXKeepingBlocks(ByteWriter& file);
};

// What programming makes of an image's data at address 0, judged on the
// records of kDotXRecordSize it cuts from the blocks (an empty block gives no
// record): kOk when every record at address 0 holds kAddressZeroBytes or more,
// kNone when there is no such record (the image is written without the halt
// pattern), kShort when one holds fewer (programming refuses the image; the
// first such record's size is given).
struct AddressZero {
  enum State { kOk, kNone, kShort } state = kNone;
  size_t short_bytes = 0;
};
AddressZero CheckAddressZero(const DotXFile& image);

// A new image: DataBusWidth 16, DataWidthBase 8, no blocks, flag 0, empty
// header text, transfer address 0.
DotXFile NewDotX();

// How much of a .X file a reader checks. kAsProgramming: what programming
// and the simulator have always accepted (the Length fields are ignored, and
// a record, or a block of records, may run past 0xFFFFFFFF on to address 0).
// kStrict, for the tools that show and convert images: also refuses, naming
// the record's file offset (kFormat),
//   "processor record at offset 18: Length 9, not 7",
//   "record at offset 28: Length 20, not 21 for its 16 data bytes",
//   "record at offset 28: 16 bytes at FFFFFFF8 run past address FFFFFFFF",
//   "record at offset 40: 4 bytes at 00000000 go on from the block at
//    FFFFFFFC past address FFFFFFFF" (a record that would extend a block
//    ending at FFFFFFFF).
enum class DotXChecks { kAsProgramming, kStrict };

// Reads a whole image from the start of a file and merges its records into
// blocks: only a record that begins right after the current block's last byte
// (mod 2^32) extends it; anything else starts a new block. Errors: "bad header
// magic" (kFormat), "EOF" (kEof), "unexpected EOF" (kUnexpectedEof), those of
// kStrict when asked, or the file's own read error. On error no image is
// returned. Memory stays within a small constant times the file's size.
Result<DotXFile> ReadDotX(ByteReader& file, DotXChecks checks = DotXChecks::kAsProgramming);

// The checksum word of a block whose bytes arrive in pieces, in a fixed amount
// of memory: Add the bytes in order, then Finish.
class BlockChecksum {
 public:
  void Add(std::span<const uint8_t> bytes);
  struct Words {
    uint32_t stored;      // kChecksumWordFromEnd bytes before the end
    uint32_t calculated;  // as Block::CalculateChecksum
  };
  // Nothing for a block under kChecksumWordFromEnd bytes.
  std::optional<Words> Finish() const;

 private:
  uint64_t size_ = 0;
  uint32_t sum_ = 0;  // of every whole word so far
  std::array<uint8_t, 4> carry_{};
  size_t carry_len_ = 0;
  std::array<uint8_t, 16> tail_{};  // the last 16 bytes
};

// What `dotx info` shows of a block.
struct BlockSummary {
  uint32_t StartAddr;
  uint32_t EndAddr;
  uint64_t Size;  // bytes
  std::optional<BlockChecksum::Words> Checksum;
};

// What `dotx info` shows of an image.
struct DotXSummary {
  DotXFile Header;  // the header fields, without blocks
  std::vector<BlockSummary> Blocks;
  uint64_t TotalBytes = 0;
  struct AddressZero AddressZero;
};

// The receiver's memory: its bus has 24 address lines, so addresses 0 to
// 0xFFFFFF. A write to a higher address lands on the address modulo 2^24,
// over memory the image did not name (at 0x01000000: address 0, without the
// halt pattern that protects it).
inline constexpr uint64_t kReceiverMemorySize = 0x1000000;

// A block of an image as `dotx info` numbers and shows it.
struct BlockRange {
  size_t block = 0;  // index in the image
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
};

// What `dotx info` flags in an image, as data: the blocks whose stored
// checksum word does not match their data (MISMATCH), address 0 as
// programming judges it, and the first block with bytes at or above
// kReceiverMemorySize (one that starts there or runs past it; a block
// without bytes does not count).
struct ImageVerdict {
  int stale_checksums = 0;
  AddressZero address_zero;
  std::optional<BlockRange> past_memory;
};
ImageVerdict JudgeImage(const DotXSummary& summary);

// What a front end does with stale checksum words; everything else in the
// verdict is refused by every front end.
enum class StaleChecksums {
  kWriteAsTheyAre,  // the file's bytes are written unchanged
  kRefuse,
};
// quern -f writes a file's bytes as they are: its users build their images,
// and a word that does not match may be what they mean.
inline constexpr StaleChecksums kCommandLineStaleChecksums = StaleChecksums::kWriteAsTheyAre;
// The page refuses them: its users are rarely the people who built the
// image, and a receiver may refuse to start such firmware.
inline constexpr StaleChecksums kPageStaleChecksums = StaleChecksums::kRefuse;

// Why programming must not take an image so judged, under `policy`, as the
// error the front end reports (kFormat), first found first:
//   "block 3 (01000008-0100000B) holds bytes past the receiver's memory,
//    which ends at 00FFFFFF"
//   "image has only 5 bytes at address 0; programming needs at least 8"
//   "2 blocks have a stale checksum word (MISMATCH in dotx info)"
// Nothing when the image may be written.
Status RefuseImage(const ImageVerdict& verdict, StaleChecksums policy);

// The summary of an image in memory, as SummarizeDotX gives it for the file
// that ReadDotX read it from (checksum words as the blocks hold them now).
DotXSummary SummarizeImage(const DotXFile& image);

// Reads a .X file as ReadDotX does, with the same blocks and errors, keeping
// only the summary of each block: memory stays a small fixed amount besides
// one entry per block, whatever the size of the file.
Result<DotXSummary> SummarizeDotX(ByteReader& file,
                                  DotXChecks checks = DotXChecks::kAsProgramming);

}  // namespace quern

#endif  // QUERN_DOTX_DOTX_H_
