// Files the virtual device and the card tool keep: written whole or not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"

bool WriteFormattedCardBeside(const std::string& path, CardJournalReport* journal, std::string* fresh) {
  // A journal beside the old image is finished first, or kept aside when it is not
  // the old image's; one the old image cannot take is dropped with it. One that
  // cannot be kept aside keeps the card from every change, this one too.
  CardJournalReport ignored;
  if (!journal) journal = &ignored;
  const int outcome = CardJournalRecover(path.c_str(), journal);
  if (journal->blocked()) return false;
  if (outcome == CARD_JOURNAL_FAILED) std::remove((path + ".journal").c_str());
  FILE* f = CreateTemporaryBeside(path, fresh);
  if (!f) return false;
  // The fresh image is written straight, past any card in use and its journal.
  OpenCard* inUse = McCardInUse();
  FILE* open = g_cardImage;
  McUseCard(nullptr);
  g_cardImage = f;
  const int r = McFormat();
  McUseCard(inUse);
  g_cardImage = open;
  return CloseTemporary(f, *fresh, r == 0);
}

bool FormatCardImageFile(const std::string& path, CardJournalReport* journal) {
  std::string fresh;
  if (!WriteFormattedCardBeside(path, journal, &fresh)) return false;
  if (std::rename(fresh.c_str(), path.c_str()) == 0) return true;
  unlink(fresh.c_str());
  return false;
}

namespace {

// Removes path while it names the file made (by its device and inode), never another
// file that took its name.
void RemoveMade(const std::string& path, const struct stat& made) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == made.st_dev && st.st_ino == made.st_ino) unlink(path.c_str());
}

}  // namespace

CardReplaced ReplaceOpenCard(const std::string& fresh, const std::string& path, const OpenCard& card) {
  struct stat made;
  if (lstat(fresh.c_str(), &made) != 0) return CardReplaced::kFailed;
  // One step: the exchange hands back what was at path, kept only when it is the card.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    if (card.IsOwnFileAt(fresh)) {
      unlink(fresh.c_str());
      return CardReplaced::kDone;
    }
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
      RemoveMade(fresh, made);
    else
      std::printf("Virtual device: the memory card put into the port is now %s.\n", fresh.c_str());
    return CardReplaced::kCardChanged;
  }
  const int error = errno;
  // A card taken out leaves nothing at path to exchange with.
  CardReplaced result = error == ENOENT ? CardReplaced::kCardChanged : CardReplaced::kFailed;
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    // A file system that cannot exchange: the card is looked at right before the rename.
    if (!card.InPort() || !card.IsOwnFileAt(path))
      result = CardReplaced::kCardChanged;
    else if (std::rename(fresh.c_str(), path.c_str()) == 0)
      return CardReplaced::kDone;
  }
  RemoveMade(fresh, made);
  return result;
}
