'use strict';
// Timer of the stress test: posts "tick" at a fixed interval while started.
// region:stressTestWorker begin
// region:stressTestWorker end
