// pellicor: the RAID changer installer. Takes no options; runs its menu until Exit.
#include "installer/installer_menu.h"
#include "platform/console.h"

int main() {
  platform::SetEndOfInputExitStatus(kEndOfInputStatus);
  return InstallerMenu();
}
