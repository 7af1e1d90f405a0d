'use strict';

// The compiled addon: MorvexDbClient, Point, PointValues, Value and the string enums.
module.exports = require('./build/Release/morvexdb.node');
