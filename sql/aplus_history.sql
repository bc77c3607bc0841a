-- A history table for vornakell -history: one row per device and reading time, so that each
-- run adds the days of its interval and a later run over the same days writes the same rows
-- again. (modem_id, ts) is the unique key.
CREATE TABLE IF NOT EXISTS aplus_history (
  modem_id INT UNSIGNED NOT NULL,
  ts       INT UNSIGNED NOT NULL,          -- time of the reading, Unix seconds
  summ     DECIMAL(20,6) NOT NULL,         -- A+ total, kWh
  T1       DECIMAL(20,6) NOT NULL,         -- A+ tariff 1
  T2       DECIMAL(20,6) NOT NULL,         -- A+ tariff 2
  T3       DECIMAL(20,6) NOT NULL,         -- A+ tariff 3
  T4       DECIMAL(20,6) NOT NULL,         -- A+ tariff 4
  ip       VARCHAR(255) NOT NULL,          -- first word of the collecting command line
  PRIMARY KEY (modem_id, ts)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
