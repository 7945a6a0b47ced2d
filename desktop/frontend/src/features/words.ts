// The few words of the screens that name places of the user's system. The sentences are written
// once; this build's words for the places fill them in.

export interface PlaceWords {
  /** Where secrets are kept for the user. */
  keychain: string;
  /** Where the app stays reachable after its window closes. */
  menuBar: string;
  /** The computer the app runs on. */
  thisMachine: string;
  /** The system-wide folder that holds applications, and the folder path it starts with. */
  applicationsFolder: string;
  applicationsPrefix: string;
  /** The user's own applications folder. */
  homeApplicationsFolder: string;
}

export const kLinuxWords: PlaceWords = {
  keychain: 'system keyring',
  menuBar: 'system tray',
  thisMachine: 'this computer',
  applicationsFolder: 'applications folder',
  applicationsPrefix: '/opt',
  homeApplicationsFolder: 'applications folder in your home folder',
};

export const kWords: PlaceWords = kLinuxWords;
