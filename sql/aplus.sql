-- The target table of vornakell: one row per device, replaced by each run.
-- modem_id is the unique key: a new reading of a device updates its row.
CREATE TABLE IF NOT EXISTS aplus (
  modem_id INT UNSIGNED NOT NULL,
  ts       INT UNSIGNED NOT NULL,          -- time of the reading, Unix seconds
  summ     DECIMAL(20,6) NOT NULL,         -- A+ total, kWh
  T1       DECIMAL(20,6) NOT NULL,         -- A+ tariff 1
  T2       DECIMAL(20,6) NOT NULL,         -- A+ tariff 2
  T3       DECIMAL(20,6) NOT NULL,         -- A+ tariff 3
  T4       DECIMAL(20,6) NOT NULL,         -- A+ tariff 4
  ip       VARCHAR(255) NOT NULL,          -- first word of the collecting command line
  PRIMARY KEY (modem_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
