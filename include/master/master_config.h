// master_config.h - merging master.cf into the live services, at start-up
// and on reload.
#pragma once

// Reads the whole table; a service already live (same name and type) is
// restarted with the re-read settings, any other is started.
void master_config(void);

// The reload: marks every live service, runs master_config(), then stops
// every service that the table no longer names before starting the new
// ones, so that a re-written address can be bound again.
void master_refresh(void);
